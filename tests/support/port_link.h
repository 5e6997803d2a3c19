// A port's name as a symlink that moves, as udev moves a by-path link when an adapter comes back
// under another name.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>

// Points `link` at `target` in one step: whoever opens the link meanwhile finds the old target or
// the new one, never none.
inline void PointLink(const std::string& link, const std::string& target) {
    const std::string next = link + ".next";
    std::remove(next.c_str());
    ASSERT_EQ(symlink(target.c_str(), next.c_str()), 0);
    ASSERT_EQ(std::rename(next.c_str(), link.c_str()), 0);
}
