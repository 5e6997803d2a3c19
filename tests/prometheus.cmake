# The shipped Prometheus configuration and rules (packaging/prometheus): promtool checks the
# configuration with its rules, and runs the rules' unit tests (every alert fires and stays quiet).
find_program(STB_PROMTOOL promtool)
if(STB_PROMTOOL AND NOT CMAKE_CROSSCOMPILING)
    add_test(NAME prometheus_config
             COMMAND ${STB_PROMTOOL} check config
                     ${CMAKE_SOURCE_DIR}/packaging/prometheus/prometheus.yml)
    add_test(NAME prometheus_rules
             COMMAND ${STB_PROMTOOL} test rules
                     ${CMAKE_CURRENT_SOURCE_DIR}/prometheus/stb-update.rules.test.yml)
endif()

