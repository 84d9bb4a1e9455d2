// A test fixture for the main routine: a fresh fake platform per test, the
// option walk over exact-size command lines, and at the end of each test no
// heap block left unfreed and no fault recorded by the fakes.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "launcher/launcher.h"
#include "launcher/platform.h"
#include "tests/fake_platform.h"
#include "tests/test_text.h"

class OptionWalkTest : public ::testing::Test {
protected:
    void SetUp() override { platform = &resetFakePlatform(); }

    void TearDown() override {
        EXPECT_TRUE(platform->liveBlocks.empty()) << "heap blocks left unfreed";
        for (const std::string& event : platform->events) {
            EXPECT_EQ(event.rfind("FAULT", 0), std::string::npos) << event;
        }
        releaseLeftoverBlocks();
    }

    struct Collected {
        int32_t runMode;
        std::optional<std::string> optionL;
    };

    // The option walk over an exact-size copy of `commandLine`, so that a
    // read past its NUL is reported; the "-L=" copy goes back to the heap.
    Collected collect(const std::string& commandLine) {
        const Text text(commandLine);
        LaunchOptions options = collectLaunchOptions(text.begin());
        Collected collected{options.runMode, std::nullopt};
        if (options.optionL != nullptr) {
            EXPECT_TRUE(platform->isLiveBlock(options.optionL));
            collected.optionL = options.optionL;
            HeapFree(GetProcessHeap(), 0, options.optionL);
        }
        return collected;
    }

    FakePlatform* platform = nullptr;
};
