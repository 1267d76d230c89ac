// The preview pane and window: modes and their fallbacks, the fitted picture,
// the wipe of temporary files, playback through a fake viewer, placement.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QSlider>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "imagedecoders.h"
#include "previewcontrol.h"
#include "previewfakes.h"
#include "previewtestfiles.h"
#include "previewwindow.h"
#include "scratchdir.h"
#include "tempfilewipe.h"

namespace {

// Drives the preview pane and its window with small files written to a scratch folder and compares
// the resulting mode, kept picture, drawn pixels, slider and state reports with what is expected.
// A scripted viewer stands in for real playback: a test sets the script, shows a file, and may
// change the script again while it plays, then reads the viewer's logged calls. Showing another
// file, clearing the pane or destroying it wipes the file shown before, so the tests write a fresh
// file for each round. Script, log and error log are shared by the panes of a test and are reset
// between rounds where a check depends on them.
class PaneTest : public ::testing::Test {
protected:
    // A pane of the docked size with a fake viewer and its slider.
    std::unique_ptr<CPreviewControl> makePane()
    {
        // The pane uses the fixture's script, log and slider, so it must go before the fixture
        // does. As a local of the test body it does.
        auto pane =
            std::make_unique<CPreviewControl>(nullptr, errorLog, std::make_unique<FakeMediaViewer>(script, log));
        // Nothing lays the pane out here, so it gets its size by hand. The fitted rectangles and
        // grabbed pixels below are worked out for 196 x 162.
        pane->resize(kPreviewPaneSize);
        pane->setSeekSlider(&slider);
        // Each report is appended, 0 for a start and 1 for a stop, so a test can check their order
        // and also that none came twice.
        pane->setStateCallback([this](int stopped) { states.push_back(stopped); });
        return pane;
    }

    // Rewrites a file that is already there, so a name can be used again after an earlier pane has
    // wiped it.
    QString file(const std::string& name, const std::string& bytes)
    {
        writeBytes(dir.file(name), bytes);
        return QString::fromStdString(dir.file(name));
    }

    ScratchDir dir;
    // May be changed after a pane was made: the playback test moves the position in the middle of
    // a play and expects the slider to follow.
    FakeMediaViewer::Script script;
    FakeMediaViewer::Log log;
    RecordingErrorLog errorLog;
    QSlider slider{Qt::Horizontal};
    std::vector<int> states;
};

// Each kind of the found-file list with content that does or does not decode
// or play, and the mode the pane ends in.
TEST_F(PaneTest, KindsBecomeModesAndFallBackToTheIcon)
{
    const std::string png = encodedPicture(40, 30, Qt::red, "PNG");
    const std::string raw = rawWithPreview(encodedPicture(64, 48, Qt::blue, "JPG"));
    const std::string junk(3000, 'x');
    // The name serves both as the file on disk and as the name given to the pane. Kind 7 ends in
    // three ways: PNG bytes with a viewer that refuses give an image, junk that plays gives a
    // video, and junk that does not play gives the icon.
    struct Case {
        const char* name;
        int kind;
        std::string bytes;
        bool plays;
        int mode;
        bool playing;
    } cases[] = {
        {"nothing.jpg", 0, png, true, kModeNothing, false}, {"icon.doc", 1, junk, true, kModeIcon, false},
        {"picture.png", 2, png, true, kModeImage, false},   {"IMG_0001.CR2", 2, raw, true, kModeImage, false},
        {"broken.jpg", 2, junk, true, kModeIcon, false},    {"clip.mpg", 3, junk, true, kModeVideo, true},
        {"clip.avi", 3, junk, false, kModeIcon, false},     {"song.wav", 4, junk, true, kModeAudio, true},
        {"song.mp3", 4, junk, false, kModeIcon, false},     {"movie.mp4", 5, junk, true, kModeMp4Video, true},
        {"00001.MTS", 6, junk, true, kModeStream, true},    {"renamed.dat", 7, png, false, kModeImage, false},
        {"renamed.dat", 7, junk, true, kModeVideo, true},   {"renamed.dat", 7, junk, false, kModeIcon, false},
        {"unknown.kind", 9, png, true, kModeIcon, false},
    };
    for (const Case& c : cases) {
        // Has to be set before Show, which opens the viewer and picks the mode from its answer.
        script.opens = c.plays;
        auto pane = makePane();
        const int mode = pane->Show(file(c.name, c.bytes), QString::fromLatin1(c.name), c.kind);
        EXPECT_EQ(mode, c.mode) << c.name << " kind " << c.kind;
        EXPECT_EQ(pane->mode(), c.mode) << c.name;
        EXPECT_EQ(pane->playing(), c.playing) << c.name << " kind " << c.kind;
        // These modes leave a picture in the pane itself. Nothing is asked of the video modes
        // here, whose picture comes from the viewer.
        if (c.mode == kModeIcon || c.mode == kModeImage || c.mode == kModeAudio) {
            EXPECT_FALSE(pane->paneImage().isNull()) << c.name;
        }
        pane->Stop();
    }
}

TEST_F(PaneTest, CameraRawShowsItsEmbeddedPreview)
{
    // false writes the little-endian form (II), true the big-endian one (MM). The second round
    // overwrites the file of the first.
    for (bool big : {false, true}) {
        const QString path = file("IMG_0002.NEF", rawWithPreview(encodedPicture(64, 48, Qt::blue, "JPG"), big));
        const QImage preview = LoadRawPreview(path);
        // The raw image in the same file is 16 x 16, so a size of 64 x 48 can only have come from
        // the embedded JPEG.
        ASSERT_EQ(preview.size(), QSize(64, 48)) << (big ? "MM" : "II");
        EXPECT_EQ(LoadPreviewImage(path).size(), QSize(64, 48)) << (big ? "MM" : "II");
    }
    // A preview whose bytes are no picture leaves the file to the next decoder.
    EXPECT_TRUE(LoadRawPreview(file("IMG_0003.NEF", rawWithPreview(std::string(500, 'z')))).isNull());
}

TEST_F(PaneTest, ContentDecoderIgnoresAMisleadingName)
{
    // PNG bytes under a GIF name: a decoder chosen by the extension would fail here.
    const QString path = file("photo.gif", encodedPicture(30, 20, Qt::green, "PNG"));
    const QImage image = LoadBySniffing(path);
    ASSERT_EQ(image.size(), QSize(30, 20));
    EXPECT_EQ(image.format(), QImage::Format_RGB32);
    // RGB32 takes 4 bytes a pixel, so a row of 30 pixels is 120 bytes, with no padding between
    // rows.
    EXPECT_EQ(image.bytesPerLine(), 4 * 30);
}

TEST_F(PaneTest, FfmpegPhotoShowsAsAnImage)
{
    const std::string photo = dir.file("DSC_0001.JPG");
    // The output path has to stay the last argument, because the helper inserts its thread option
    // just before it. A machine without ffmpeg skips the test instead of failing it.
    if (!ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x240", "-frames:v", "1", photo}))
        GTEST_SKIP() << "ffmpeg could not make a photo";
    auto pane = makePane();
    EXPECT_EQ(pane->Show(QString::fromStdString(photo), "DSC_0001.JPG", 2), kModeImage);
    // The pane keeps the picture at its own size, larger than the pane. Fitting happens only when
    // it is drawn.
    EXPECT_EQ(pane->paneImage().size(), QSize(320, 240));
}

TEST_F(PaneTest, StreamFilesShowTheProgramsStreamPicture)
{
    QImage picture(48, 48, QImage::Format_RGB32);
    picture.fill(Qt::magenta);
    // With a viewer that refuses the stream the pane falls back to icon mode, and for this kind
    // the picture set below takes the icon's place.
    script.opens = false;
    auto pane = makePane();
    pane->setStreamPicture(picture);
    EXPECT_EQ(pane->Show(file("00002.MTS", "junk"), "00002.MTS", 6), kModeIcon);
    EXPECT_EQ(pane->paneImage(), picture);
}

// The picture is drawn as large as fits, centred on black: bars above and
// below a wide picture, left and right of a tall one.
TEST_F(PaneTest, PictureIsLetterboxedOnBlack)
{
    // Worked out for the 196 x 162 pane. 200 x 100 takes the full width, 196 x 98, and starts at
    // (162 - 98) / 2 = 32. 100 x 200 takes the full height, 81 x 162, and starts at (196 - 81) / 2
    // = 57, rounded down. The square takes the full width too, which puts its top at (162 - 196) /
    // 2 = -17.
    struct Case {
        const char* name;
        QSize picture;
        QRect drawn;
    } cases[] = {
        {"wide", {200, 100}, {0, 32, 196, 98}},
        {"tall", {100, 200}, {57, 0, 81, 162}},
        {"square", {50, 50}, {0, -17, 196, 196}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FitImageRect(kPreviewPaneSize, c.picture), c.drawn) << c.name;
        if (c.drawn.top() < 0) continue;  // wider than the pane: nothing to see of the bars
        auto pane = makePane();
        pane->Show(
            file(std::string(c.name) + ".png", encodedPicture(c.picture.width(), c.picture.height(), Qt::white, "PNG")),
            QString(c.name), 2);
        const QImage shot = pane->grab().toImage();
        ASSERT_EQ(shot.size(), kPreviewPaneSize);
        // One pixel in from each side, so the probed corners are clear of the picture's edge,
        // where scaling or rounding could blend white with black.
        const QRect inner = c.drawn.adjusted(1, 1, -1, -1);
        EXPECT_EQ(QColor(shot.pixel(inner.center())), QColor(Qt::white)) << c.name;
        EXPECT_EQ(QColor(shot.pixel(inner.topLeft())), QColor(Qt::white)) << c.name;
        EXPECT_EQ(QColor(shot.pixel(inner.bottomRight())), QColor(Qt::white)) << c.name;
        // Two pixels outside the picture, on the side that has a bar: (98, 30) above the wide one,
        // (55, 80) left of the tall one.
        const QPoint outside = c.drawn.top() > 0 ? QPoint(98, c.drawn.top() - 2) : QPoint(c.drawn.left() - 2, 80);
        EXPECT_EQ(QColor(shot.pixel(outside)), QColor(Qt::black)) << c.name;
    }
}

TEST_F(PaneTest, EmptyPaneIsGrey)
{
    auto pane = makePane();
    // Before the first Show the pane is mid-grey, unlike the black that surrounds a picture.
    EXPECT_EQ(QColor(pane->grab().toImage().pixel(10, 10)), QColor(0x80, 0x80, 0x80));
}

// A temporary copy is overwritten with one block of random bytes, 16 KiB at a
// time and the rest last, and then deleted. A hard link keeps the overwritten
// content visible after the deletion.
TEST_F(PaneTest, MovingOnWipesAndDeletesTheTemporaryFile)
{
    // 20000 is one block of 16384 and a rest of 3616, 16384 exactly one block, 40000 two blocks
    // and a rest of 7232, and 0 a file with nothing to overwrite.
    for (size_t size : {size_t{20000}, size_t{16384}, size_t{40000}, size_t{0}}) {
        std::string original(size, '\0');
        // The pattern repeats every 23 bytes, which does not divide 16384: byte 0 is 'A' but byte
        // 16384 is 'I'. Content left as it was would therefore fail the block comparison below.
        for (size_t i = 0; i < size; ++i) original[i] = static_cast<char>('A' + i % 23);
        const QString first = file("QV_first", original);
        const std::string witness = dir.file("witness");
        // link() fails when the new name exists, and the witness of the previous round is still
        // there.
        std::filesystem::remove(witness);
        // Both names share one file, so the witness shows the random bytes only if the wipe writes
        // in place before it deletes the name.
        ASSERT_EQ(::link(first.toStdString().c_str(), witness.c_str()), 0);

        auto pane = makePane();
        pane->Show(first, "first.jpg", 2);
        pane->Show(first, "first.jpg", 2);
        EXPECT_TRUE(std::filesystem::exists(first.toStdString())) << "the same path again keeps the file";
        // Only a different path makes the pane give up the first file, and the wipe is done by the
        // time Show returns.
        pane->Show(file("QV_second", "x"), "second.jpg", 2);

        EXPECT_FALSE(std::filesystem::exists(first.toStdString())) << size;
        const std::string wiped = readBytes(witness);
        ASSERT_EQ(wiped.size(), size);
        // Two empty strings are equal, so the check for changed content below would fail for size
        // 0.
        if (size == 0) continue;
        EXPECT_NE(wiped, original) << size;
        // The same random block is used for the whole file, so byte 16384 must equal byte 0, byte
        // 16385 byte 1, and so on to the end.
        for (size_t i = kWipeBlockSize; i < size; ++i)
            ASSERT_EQ(wiped[i], wiped[i % kWipeBlockSize]) << "byte " << i << " of " << size;
        if (size == 20000) {
            EXPECT_EQ(wiped.substr(16384, 3616), wiped.substr(0, 3616));
        }
    }
}

TEST_F(PaneTest, PathsDifferingOnlyInCaseAreTwoFiles)
{
    // Needs a file system that tells upper from lower case, else both names would be one file.
    const QString lower = file("qv_a.jpg", "lower");
    const QString upper = file("QV_A.JPG", "upper");
    auto pane = makePane();
    pane->Show(lower, "a.jpg", 2);
    pane->Show(upper, "A.JPG", 2);
    // A comparison that ignored case would take the second Show for the same path again and leave
    // the first file on disk.
    EXPECT_FALSE(std::filesystem::exists(lower.toStdString())) << "the first file escaped its wipe";
    EXPECT_EQ(readBytes(upper.toStdString()), "upper");
}

TEST_F(PaneTest, ClearForgetsTheFileAndDestructionWipesIt)
{
    const QString path = file("QV_clear", std::string(100, 'c'));
    auto pane = makePane();
    pane->Show(path, "clear.jpg", 2);
    // Clear wipes at once, without waiting for another file, and the pane can be used again
    // afterwards.
    pane->Clear();
    EXPECT_EQ(pane->mode(), kModeNothing);
    EXPECT_TRUE(pane->filePath().isEmpty());
    EXPECT_FALSE(std::filesystem::exists(path.toStdString()));

    const QString kept = file("QV_kept", std::string(100, 'k'));
    pane->Show(kept, "kept.jpg", 2);
    // Destroyed while it still shows the file, with no Stop or Clear before: the destructor alone
    // has to do the wipe.
    pane.reset();
    EXPECT_FALSE(std::filesystem::exists(kept.toStdString()));
}

// A symbolic link in the temporary file's place is removed, never written through.
TEST_F(PaneTest, WipeDoesNotFollowASymbolicLink)
{
    const std::string target = dir.file("user-file");
    writeBytes(target, "precious");
    const std::string link = dir.file("QV_link");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    // Removing the link counts as success although nothing was overwritten.
    EXPECT_TRUE(WipeAndDelete(link));
    EXPECT_EQ(readBytes(target), "precious");
    // is_symlink looks at the link itself, so it would notice a link left behind.
    EXPECT_FALSE(std::filesystem::is_symlink(link));
}

// Playback through the fake viewer: start, slider updates every 500 ms,
// dragging, seeking, and the end of the stream.
TEST_F(PaneTest, PlaybackDrivesTheSliderAndEndsAtTheEndOfStream)
{
    // The slider counts whole seconds, rounded down: a duration of 12.7 gives a maximum of 12, and
    // the position 5.9 set below gives the value 5.
    script.duration = 12.7;
    script.position = 0.0;
    auto pane = makePane();
    ASSERT_EQ(pane->Show(file("clip.mp4", "junk"), "clip.mp4", 5), kModeMp4Video);
    EXPECT_EQ(states, std::vector<int>{0});
    EXPECT_EQ(slider.maximum(), 12);
    // The old graph is released before a new one is created, even on the first play.
    EXPECT_EQ(log.calls, (std::vector<std::string>{"ReleaseGraph", "CreateGraph", "OpenVideo"}));

    script.position = 5.9;
    // qWait runs the event loop, without which the pane's timer would not fire. The extra 300 ms
    // leave room for a late tick.
    QTest::qWait(CPreviewControl::kSeekIntervalMs + 300);
    EXPECT_EQ(slider.value(), 5);

    pane->setDragging(true);
    script.position = 8.0;
    QTest::qWait(CPreviewControl::kSeekIntervalMs + 300);
    EXPECT_EQ(slider.value(), 5) << "a dragged slider is left alone";
    pane->setDragging(false);

    // One Seek passes the second to the viewer and also moves the slider at once, without waiting
    // for the next update.
    pane->Seek(10);
    EXPECT_EQ(log.seeks, std::vector<double>{10.0});
    EXPECT_EQ(slider.value(), 10);

    // Drops the calls made at the start, so that the comparison below sees only what the end of
    // the stream causes.
    log.calls.clear();
    // The cast holds because makePane gave the pane this type of viewer. finish() plays the part
    // of the viewer reporting its end.
    static_cast<FakeMediaViewer&>(pane->viewer()).finish();
    EXPECT_FALSE(pane->playing());
    EXPECT_EQ(slider.value(), 0);
    EXPECT_EQ(states, (std::vector<int>{0, 1}));
    EXPECT_EQ(log.calls, std::vector<std::string>{"Stop"});

    // After the end a Seek must neither move the slider nor reach the viewer: the log still holds
    // the one seek to 10.
    pane->Seek(4);
    EXPECT_EQ(slider.value(), 0) << "no seeking once stopped";
    EXPECT_EQ(log.seeks.size(), 1u);
}

// How many pixels of a picture of the pane are of `colour`.
int pixelsOf(const QImage& picture, QColor colour)
{
    // Only exact matches count, so the blended edges of drawn text are left out. That is why the
    // check for the text asks for just over 20 white pixels.
    int count = 0;
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x) count += picture.pixelColor(x, y) == colour ? 1 : 0;
    return count;
}

// A video never leaves the pane silently black: once it stops it stays as
// its last picture, and one that showed no picture says so, at its end, when
// the user stops it, or while it still plays (its sound may go on) once it
// has had time to show one.
TEST_F(PaneTest, StoppedVideoKeepsItsLastPictureOrSaysItHasNone)
{
    QImage frame(160, 120, QImage::Format_RGB32);
    frame.fill(Qt::blue);
    const QString noPicture = QStringLiteral("Het beeld van dit bestand kan niet worden weergegeven.");
    const QColor blue(Qt::blue);
    const QColor white(Qt::white);

    const struct {
        const char* what;
        bool framed;
        bool endOfStream;  // else the user stops it
    } cases[] = {
        {"end with a picture", true, true},
        {"stopped with a picture", true, false},
        {"end without a picture", false, true},
        {"stopped without a picture", false, false},
    };
    for (const auto& c : cases) {
        // A null image makes the fake a viewer that plays but never has a picture to show.
        script.frame = c.framed ? frame : QImage();
        // The cases share one list, and each expects exactly one start and one stop.
        states.clear();
        auto pane = makePane();
        pane->setNoPictureText(noPicture);
        // The mode constant is passed as the kind as well: for this kind the two have the same
        // number.
        ASSERT_EQ(pane->Show(file("clip.mp4", "junk"), "clip.mp4", kModeMp4Video), kModeMp4Video) << c.what;
        // No picture yet is not the same as none at all. Right after the start the pane is still
        // waiting for one.
        EXPECT_FALSE(pane->pictureMissing()) << c.what;
        if (c.endOfStream)
            static_cast<FakeMediaViewer&>(pane->viewer()).finish();
        else
            pane->Stop();
        EXPECT_FALSE(pane->playing()) << c.what;
        // The end may be reported again (an error after it): nothing more happens.
        static_cast<FakeMediaViewer&>(pane->viewer()).finish();
        // The second finish() must add nothing: a third entry would mean that the stop was
        // reported twice.
        EXPECT_EQ(states, (std::vector<int>{0, 1})) << c.what;
        const QImage shown = pane->grab().toImage();
        if (c.framed) {
            EXPECT_EQ(pane->paneImage(), frame) << c.what;
            EXPECT_FALSE(pane->pictureMissing()) << c.what;
            // By the fitting rule a 160 x 120 frame takes 196 x 147 of the 196 x 162 pane, well
            // over half.
            EXPECT_GT(pixelsOf(shown, blue), shown.width() * shown.height() / 2)
                << c.what << ": the picture fills the pane";
        } else {
            EXPECT_TRUE(pane->paneImage().isNull()) << c.what;
            EXPECT_TRUE(pane->pictureMissing()) << c.what;
            EXPECT_GT(pixelsOf(shown, white), 20) << c.what << ": the text is drawn";
        }
    }

    // Still playing, no picture: the pane says so once the picture is overdue.
    script.frame = QImage();
    auto pane = makePane();
    pane->setNoPictureText(noPicture);
    log.calls.clear();
    ASSERT_EQ(pane->Show(file("clip.mp4", "junk"), "clip.mp4", kModeMp4Video), kModeMp4Video);
    // Returns as soon as the pane reports the missing picture. The 2000 ms on top are only the
    // limit for a slow machine.
    EXPECT_TRUE(QTest::qWaitFor([&] { return pane->pictureMissing(); }, CPreviewControl::kNoPictureMs + 2000));
    EXPECT_TRUE(pane->playing()) << "its sound plays on";
    EXPECT_NE(std::find(log.calls.begin(), log.calls.end(), "HideVideo"), log.calls.end());
    // Played again, the pane waits for a picture once more.
    script.frame = frame;
    pane->Stop();
    // Passing the pane's own path makes this the same file again, so it is not wiped before it is
    // replayed.
    ASSERT_EQ(pane->Show(pane->filePath(), "clip.mp4", kModeMp4Video), kModeMp4Video);
    EXPECT_FALSE(pane->pictureMissing());
    // The frame was already in the script when Stop ran, so the stop may have kept it. The new
    // play has to drop it.
    EXPECT_TRUE(pane->paneImage().isNull()) << "the picture of the last play is gone";
}

TEST_F(PaneTest, WithoutPlaybackVideoAndAudioStillReportStarted)
{
    script.available = false;
    script.duration = 30.0;
    for (int kind : {3, 4, 5, 6}) {
        auto pane = makePane();
        // With playback unavailable, kinds 3 to 6 do not fall back to the icon as a file that
        // fails to open does. The mode stays the kind.
        EXPECT_EQ(pane->Show(file("media.bin", "junk"), "media.bin", kind), kind);
        EXPECT_TRUE(pane->playing());
        // Reported at once, without the waiting time of a viewer that plays. Audio is exempt,
        // since it has no picture to miss.
        EXPECT_EQ(pane->pictureMissing(), kind != kModeAudio) << "nothing will draw the picture: the pane says so";
        pane->Stop();
    }
    // The log was not cleared between the kinds, so this covers all four of them.
    EXPECT_TRUE(std::find(log.calls.begin(), log.calls.end(), "OpenVideo") == log.calls.end());
}

TEST(PreviewWindowPlacement, FloatingWindowOpensBesideTheMainWindow)
{
    const QSize screen(1920, 1080);
    // The window goes to the right of the main one, at 100 + 620 = 720, but no further than 1920 -
    // 196 = 1724. A top at 950 leaves 1080 - 950 = 130 rows, fewer than the 191 needed, so the
    // window moves up to 950 - 191 = 759. A negative top becomes 0.
    struct Case {
        const char* name;
        QRect main;
        QPoint expected;
    } cases[] = {
        {"room on the right", {100, 100, 620, 400}, {720, 100}},
        {"main window touches the right edge", {1300, 100, 620, 400}, {1920 - 196, 100}},
        {"main window past the right edge", {1500, 100, 620, 400}, {1920 - 196, 100}},
        {"top less than 191 above the bottom", {100, 950, 620, 400}, {720, 950 - 191}},
        {"top above the screen", {100, -20, 620, 400}, {720, 0}},
    };
    for (const Case& c : cases) EXPECT_EQ(FloatingPreviewPosition(c.main, screen), c.expected) << c.name;
}

// The window brings its own pane and slider. The fixture's slider and state list are not connected
// to it, so the tests reach for seekSlider() and pane() instead.
class WindowTest : public PaneTest {
protected:
    std::unique_ptr<CPreviewWindow> makeWindow(bool floating)
    {
        auto window = std::make_unique<CPreviewWindow>(nullptr, floating, errorLog,
                                                       std::make_unique<FakeMediaViewer>(script, log));
        window->resize(kPreviewWindowSize);
        return window;
    }
};

TEST_F(WindowTest, SliderShowsOnlyForPlayingModesAndThePaneFillsTheRest)
{
    // A docked window keeps its pane at 162 rows with or without the slider. A floating one gives
    // the pane all 191 rows while the slider is hidden, and 29 fewer once it shows.
    struct Case {
        bool floating;
        int kind;
        bool slider;
        int paneHeight;
    } cases[] = {
        {false, 2, false, 162},
        {true, 2, false, 191},
        {false, 3, true, 162},
        {true, 5, true, 162},
    };
    for (const Case& c : cases) {
        // Each window's pane wipes its file when it goes.
        const QString picture = file("p.png", encodedPicture(20, 20, Qt::red, "PNG"));
        auto window = makeWindow(c.floating);
        // isVisible() is false for a child of a window that was not shown, so without this the
        // slider check would prove nothing.
        window->show();
        EXPECT_EQ(window->ShowFile(picture, "p.png", c.kind), c.kind);
        EXPECT_EQ(window->seekSlider().isVisible(), c.slider) << c.floating << " " << c.kind;
        EXPECT_EQ(window->pane().geometry(), QRect(0, 0, 196, c.paneHeight)) << c.floating << " " << c.kind;
        window->pane().Stop();
    }
}

TEST_F(WindowTest, EscapeHidesOnlyAFloatingWindow)
{
    for (bool floating : {false, true}) {
        auto window = makeWindow(floating);
        window->show();
        // The key goes to the window itself, whichever child has the focus. A docked window must
        // ignore it and stay visible.
        QTest::keyClick(window.get(), Qt::Key_Escape);
        EXPECT_EQ(window->isVisible(), !floating) << floating;
    }
}

TEST_F(WindowTest, SliderDraggingSuspendsUpdatesAndReleaseSeeks)
{
    script.duration = 60.0;
    auto window = makeWindow(false);
    window->show();
    window->ShowFile(file("clip.avi", "junk"), "clip.avi", 3);
    QSlider& slider = window->seekSlider();
    slider.setSliderDown(true);
    // Reports a drag without moving the thumb, so the value stays 0 until the position is set
    // below.
    slider.triggerAction(QAbstractSlider::SliderMove);
    script.position = 3.0;
    QTest::qWait(CPreviewControl::kSeekIntervalMs + 300);
    EXPECT_EQ(slider.value(), 0) << "updates wait while the thumb is held";
    slider.setSliderPosition(42);
    slider.setSliderDown(false);
    // Exactly one seek: moving the held thumb to 42 does not seek by itself, only letting it go
    // does.
    EXPECT_EQ(log.seeks, std::vector<double>{42.0});
    slider.triggerAction(QAbstractSlider::SliderPageStepAdd);
    EXPECT_EQ(log.seeks.size(), 2u) << "a page step seeks at once";
    window->pane().Stop();
}

// The slider's handlers and the viewer's end-of-file report run inside the
// fence: what they let out goes to the error log, and playback goes on or
// ends as it would.
TEST_F(WindowTest, ErrorsOutOfTheSliderAndTheEndOfPlaybackReachTheErrorLog)
{
    const struct {
        const char* name;
        std::function<void(CPreviewWindow&)> fire;
    } cases[] = {
        {"releasing the thumb",
         [this](CPreviewWindow& window) {
             // Set only once the file is playing, so that the failure hits the seek on release and
             // not the start.
             script.seekFailure = LkError::NotReady;
             window.seekSlider().setSliderDown(true);
             window.seekSlider().setSliderPosition(20);
             window.seekSlider().setSliderDown(false);
         }},
        {"a page step",
         [this](CPreviewWindow& window) {
             script.seekFailure = LkError::NotReady;
             window.seekSlider().triggerAction(QAbstractSlider::SliderPageStepAdd);
         }},
        {"the end of playback",
         [](CPreviewWindow& window) {
             // Installed after the start was reported, so the first report to throw is the one for
             // the end of playback.
             window.pane().setStateCallback([](int) { throw LkIOException(LkError::NotReady, "foundfilepreview", 6); });
             static_cast<FakeMediaViewer&>(window.pane().viewer()).finish();
             // Taken out again so that the later Stop and the destruction of the window cannot
             // throw through it.
             window.pane().setStateCallback(nullptr);
             EXPECT_FALSE(window.pane().playing());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the seek failure a previous case left behind before the next window starts
        // playing.
        script = {};
        script.duration = 60.0;
        errorLog.entries.clear();
        auto window = makeWindow(false);
        window->show();
        ASSERT_EQ(window->ShowFile(file("clip.avi", "junk"), "clip.avi", 3), 3);
        c.fire(*window);
        // Exactly one entry: the error is logged once, with its code kept.
        EXPECT_EQ(errorLog.entries, (std::vector<std::pair<int, uint32_t>>{{PART_PAGE_HANDLER, LkError::NotReady}}));
        script.seekFailure = 0;
        window->pane().Stop();
    }
}

}  // namespace
