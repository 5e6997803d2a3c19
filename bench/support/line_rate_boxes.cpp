// Box emulators at the line rate for the station benchmarks.
#include "line_rate_boxes.h"

#include "image_builder.h"

BenchImage WriteBenchImage(const TempDir& dir, std::size_t payload) {
    ImageRecipe recipe;
    recipe.payload = PatternPayload(payload, 13);
    const auto image = BuildImage(recipe);
    return BenchImage{dir.Write("station.bin", image),
                      static_cast<double>(image.size()) / (1024.0 * 1024.0)};
}

std::vector<std::unique_ptr<EmulatorProcess>> StartLineRateBoxes(int channels,
                                                                 const std::string& file,
                                                                 const TempDir& dir,
                                                                 std::vector<std::string>& ports) {
    std::vector<std::unique_ptr<EmulatorProcess>> boxes;
    for (int i = 0; i < channels; ++i) {
        // Named by the run's size as well, so that the runs of one benchmark never share a link.
        const std::string link =
            dir.Path() + "/box" + std::to_string(channels) + "-" + std::to_string(i);
        boxes.push_back(std::make_unique<EmulatorProcess>(std::vector<std::string>{
            "--serve", "--boxes", "1", "--image", file, "--line-rate", "--link", link, "--progress",
            "50,99", "--progress-interval-ms", "100"}));
        ports.push_back(link);
    }
    return boxes;
}
