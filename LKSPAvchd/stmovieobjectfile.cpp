/*
 * Generates the navigation program that chains the titles: a fixed header, then one short command
 * list for each object, chosen by the object's position within the count. The count is checked
 * before anything is written, so a refused one leaves the output untouched.
 */
#include "stmovieobjectfile.h"

#include "lkspcommon/lkexception.h"

using namespace stmovieobjectfile_error;

namespace {
constexpr uint16_t kMinObjects = 3;
// The 999 titles the index writer allows, plus the first playback and the top menu.
constexpr uint16_t kMaxObjects = 1001;

// Navigation commands, 12 bytes each.
void jumpToTitle(DatabaseOutput& out, uint32_t title)
{
    out.putBits(32, 0x21810000);
    out.putBits(32, title);
    out.putBits(32, 0);
}

void playPlayList(DatabaseOutput& out, uint32_t playList)
{
    out.putBits(32, 0x22800000);
    out.putBits(32, playList);
    out.putBits(32, 0);
}

void stop(DatabaseOutput& out)
{
    out.putBits(32, 0x00020000);
    out.putBits(64, 0);
}

void writeObject(DatabaseOutput& out, uint16_t object, uint16_t objectCount)
{
    // With 5 objects, objects 1 and 2 play playlists 0 and 1 and jump to titles 2 and 3, object 3
    // plays playlist 2 and stops, and objects 0 and 4 jump to title 1.
    const bool firstPlayback = object == 0;
    const bool topMenu = object == objectCount - 1;
    const bool lastTitle = object == objectCount - 2;
    out.putBits(1, 1);  // resume
    out.skip(15);
    if (firstPlayback || topMenu) {
        // The command count includes the closing stop, which is written after the branches.
        out.putBits(16, 2);
        jumpToTitle(out, 1);
    } else if (lastTitle) {
        out.putBits(16, 2);
        playPlayList(out, object - 1u);
    } else {
        out.putBits(16, 3);
        playPlayList(out, object - 1u);
        jumpToTitle(out, object + 1u);
    }
    stop(out);
}
}  // namespace

void writeMovieObjectFile(DatabaseOutput& out, uint16_t objectCount)
{
    if (objectCount < kMinObjects || objectCount > kMaxObjects)
        throw LkIOException(LkError::FieldOutOfRange, kSource, kLineObjectCount);
    out.putText("MOBJ");
    out.putText("0100");
    out.putBits(32, 0);  // no ExtensionData
    out.skip(224);
    out.reserveLength(32);
    out.skip(32);
    out.putBits(16, objectCount);
    for (uint16_t object = 0; object < objectCount; ++object) writeObject(out, object, objectCount);
    out.closeLength();
}

std::vector<uint8_t> movieObjectFileImage(uint16_t objectCount)
{
    DatabaseOutput out;
    writeMovieObjectFile(out, objectCount);
    return out.getBuffer();
}
