// A series of boxes on one line for the station tests: an emulator serving box after box behind
// a link, with a pause between two boxes as an operator takes one away and connects the next.
#pragma once

#include "emulator_process.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

// Starts the series of `count` boxes that expect `file` behind the link dir/name, with `swapMs`
// of silence between two boxes and `extra` options for the scenario; the emulator joins `boxes`.
// Returns the link.
inline std::string StartBoxSeries(std::vector<std::unique_ptr<EmulatorProcess>>& boxes,
                                  const TempDir& dir, const std::string& name,
                                  const std::string& file, const char* swapMs, int count,
                                  const std::vector<std::string>& extra) {
    const std::string link = dir.Path() + "/" + name;
    std::vector<std::string> args = {
        "--serve", "--boxes", std::to_string(count),    "--image", file, "--swap-ms", swapMs,
        "--link",  link,      "--progress-interval-ms", "20"};
    args.insert(args.end(), extra.begin(), extra.end());
    boxes.push_back(std::make_unique<EmulatorProcess>(args));
    EXPECT_FALSE(boxes.back()->PtyPath().empty()) << boxes.back()->Output();
    return link;
}
