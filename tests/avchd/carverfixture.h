// What the stream carver tests share: a card of the test's own and a rescue
// set up on it as the controller sets one up, its archive in a scratch
// folder.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "lkspavchd/avchdrescue.h"
#include "lkspcommon/lksectorstream.h"
#include "scratchdir.h"

class CarverFixture : public ::testing::Test {
protected:
    // A rescue of cardStream as the controller sets one up: archive in the
    // scratch folder.
    std::unique_ptr<AvchdRescue> makeRescue(uint64_t archiveLimit = 0)
    {
        auto rescue = std::make_unique<AvchdRescue>(cardStream);
        rescue->setCancel(0);
        rescue->setOperatorMode(0);
        rescue->setArchiveFolder(scratch.path().string() + "/");
        rescue->setArchiveFileInfo(archiveLimit, 1);
        return rescue;
    }

    // The test's card; a CardImage is opened on it with open(*cardStream).
    const std::shared_ptr<LkSectorStream> cardStream = std::make_shared<LkSectorStream>();
    ScratchDir scratch;
};
