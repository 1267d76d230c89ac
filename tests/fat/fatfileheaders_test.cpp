// The header check that confirms a rebuilt geometry by the root's files, on
// files of every kind ffmpeg writes (and a MIDI file written by hand): each
// is recognised by its own extension, and by no extension of another kind.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "fatfileheaders.h"
#include "mediafiles.h"
#include "scratchdir.h"

namespace {
// Extensions whose files share one header.
bool sameKind(const std::string& a, const std::string& b)
{
    const std::set<std::string> isoMedia = {"MP4", "MOV"};
    return a == b || (isoMedia.count(a) && isoMedia.count(b));
}

TEST(FatFileHeaders, FilesAreRecognisedByTheirOwnExtensionOnly)
{
    ScratchDir scratch;
    const std::vector<MediaFile> files = makeMediaFiles(scratch);
    size_t known = 0;
    for (const MediaFile& file : files) {
        SCOPED_TRACE(file.extension);
        std::vector<uint8_t> sector(file.bytes.begin(), file.bytes.begin() + std::min<size_t>(512, file.bytes.size()));
        sector.resize(512);
        if (!FatFileHeaders::knows(file.extension)) continue;
        ++known;
        EXPECT_TRUE(FatFileHeaders::begins(file.extension, sector));
        for (const MediaFile& other : files) {
            if (sameKind(file.extension, other.extension)) continue;
            EXPECT_FALSE(FatFileHeaders::begins(other.extension, sector)) << "taken for " << other.extension;
        }
    }
    EXPECT_GE(known, 12u);
    EXPECT_FALSE(FatFileHeaders::begins("TXT", std::vector<uint8_t>(512, 0xFF)));
}
}  // namespace
