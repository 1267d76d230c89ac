// What the stream carver tests share: a rescue set up as the controller sets
// one up, its archive in a scratch folder, and the card closed after each
// test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "lkspavchd/avchdrescue.h"
#include "lkspcommon/lksectorstream.h"
#include "scratchdir.h"

class CarverFixture : public ::testing::Test {
protected:
    void TearDown() override { LkSectorStream::GetInstance().CloseDrive(); }

    // A rescue as the controller sets one up: archive in the scratch folder.
    std::unique_ptr<AvchdRescue> makeRescue(uint64_t archiveLimit = 0)
    {
        auto rescue = std::make_unique<AvchdRescue>();
        rescue->setCancel(0);
        rescue->setOperatorMode(0);
        rescue->setArchiveFolder(scratch.path().string() + "/");
        rescue->setArchiveFileInfo(archiveLimit, 1);
        return rescue;
    }

    ScratchDir scratch;
};
