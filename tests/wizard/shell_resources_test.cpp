// The resource library's texts and pictures, and the program's own pictures.
#include "shellfakes.h"

#include "larkspanrsrc/larkspanrsrc.h"
#include "programpictures.h"

#include <gtest/gtest.h>

namespace {
// The text is compared with QString::toStdString(), which gives UTF-8, so the literals with
// accents must be compiled as UTF-8 too.
struct QuotedText {
    int id;
    const char* text;
};

// Texts as the wizard must show them, character for character.
const QuotedText kQuoted[] = {
    {10100, "Larkspan"},
    {10102, "Verwante module"},
    {10112, "Starten"},
    {10113, "Annuleren"},
    {10114, "<- Terug"},
    {10115, "Volgende ->"},
    {10116, "Opslaan"},
    {10118, "Afsluiten"},
    {10120, "Beëindigen"},
    {10128, "\"Larkspan\" helpt u bij het herstellen van foto's en andere bestanden op geheugenmedia."},
    {10130, " "},
    {10134, "Deze melding niet meer weergeven."},
    {10176, "Bestand (&B)"},
    {10182, "Voorbeeldvenster losmaken (&V)"},
    {10200, "Het programma (Larkspan) is al gestart."},
    {10201, "Geen ondersteund station beschikbaar.\nControleer het station en klik op de knop Verversen."},
    {10212, "Kopiëren is geannuleerd."},
    {10222, "In bestandsnamen mogen de volgende tekens niet voorkomen:\n \\/:*?\"<>|"},
    {10226, "Het programma wordt afgesloten vanwege onvoldoende ruimte op de harde schijf."},
    {10230, "MS Sans Serif"},
    {10231, "12"},
    {10232, "Deze software is niet beschikbaar voor dit besturingssysteem."},
    {10235,
     "* Raadpleeg de Help ivm de stappen om de herstelde AVCHD-bestanden of 3D-beeldbestanden naar een "
     "geheugenmedium te kopiëren en om deze af te spelen op de camera. "},
};

// Every id the wizard loads; each must be in the library.
const int kUsedIds[] = {
    10100, 10102, 10112, 10113, 10114, 10115, 10116, 10117, 10118, 10119, 10120, 10121, 10122, 10128, 10129,
    10130, 10131, 10132, 10133, 10134, 10135, 10136, 10137, 10138, 10139, 10140, 10141, 10142, 10143, 10144,
    10145, 10146, 10147, 10148, 10149, 10150, 10151, 10152, 10153, 10154, 10155, 10156, 10157, 10158, 10159,
    10160, 10161, 10162, 10163, 10164, 10165, 10166, 10167, 10168, 10169, 10170, 10171, 10176, 10177, 10178,
    10179, 10180, 10181, 10182, 10183, 10184, 10185, 10200, 10201, 10202, 10203, 10204, 10205, 10207, 10208,
    10209, 10211, 10212, 10213, 10215, 10216, 10217, 10218, 10219, 10220, 10221, 10222, 10223, 10224, 10225,
    10226, 10228, 10229, 10230, 10231, 10232, 10233, 10234, 10235, 10236, 10237, 10238, 10239, 10240, 10241};
}  // namespace

TEST(ResourceLibrary, HoldsTheQuotedTextsExactly)
{
    auto library = ResourceLibrary::open(LARKSPAN_RSRC_PATH);
    ASSERT_NE(library, nullptr);
    for (const QuotedText& quoted : kQuoted) {
        SCOPED_TRACE(quoted.id);
        // The text is an optional that is empty for an unknown id. The assertion stops the test
        // before the next line dereferences it, and the trace names the id.
        ASSERT_TRUE(library->string(quoted.id).has_value());
        EXPECT_EQ(library->string(quoted.id)->toStdString(), quoted.text);
    }
}

TEST(ResourceLibrary, HoldsEveryStringTheWizardLoadsAndNothingOutsideTheTable)
{
    // This goes straight to the exported function, which returns a null pointer for an id it does
    // not have. The null check must come first, because strlen needs a real string. The length
    // check still accepts 10130, whose text is a single space.
    for (int id : kUsedIds) {
        const char* text = LarkspanRsrcString(id);
        ASSERT_NE(text, nullptr) << id;
        EXPECT_GT(std::strlen(text), 0u) << id;
    }
    // The probes cover zero, a negative id, the ids just before and well after the used range, two
    // gaps inside it (10101 and 10206) and 5001, which is a picture and not a text.
    for (int id : {0, 10099, 10101, 10206, 10299, 5001, -1}) {
        EXPECT_EQ(LarkspanRsrcString(id), nullptr) << id;
    }
}

TEST(ResourceLibrary, HasSevenDistinctStepPicturesOnly)
{
    auto library = ResourceLibrary::open(LARKSPAN_RSRC_PATH);
    ASSERT_NE(library, nullptr);
    // Each picture is compared with all those before it, so seven pictures give 21 comparisons and
    // a step drawn twice is caught under the later id.
    std::vector<QImage> steps;
    for (int id = 5001; id <= 5007; ++id) {
        const QImage picture = library->picture(id);
        ASSERT_FALSE(picture.isNull()) << id;
        EXPECT_EQ(picture.size(), QSize(584, 56)) << id;
        for (const QImage& earlier : steps) {
            EXPECT_NE(picture, earlier) << id;
        }
        steps.push_back(picture);
    }
    // The size starts at a value other than zero, so reading 0 afterwards proves that the call
    // wrote it even though there was no picture.
    std::size_t size = 99;
    EXPECT_EQ(LarkspanRsrcPicture(5000, &size), nullptr);
    EXPECT_EQ(size, 0u);
    // 5000 and 5008 are the direct neighbours of the range 5001 to 5007, so a range check that is
    // off by one at either end fails here.
    EXPECT_TRUE(library->picture(5008).isNull());
    EXPECT_TRUE(library->picture(142).isNull());  // the program's own pictures are not here
}

TEST(ResourceLibrary, ALibraryWithoutItsEntryPointsIsNotLoaded)
{
    // Two ways to fail give the same null result: a path that does not exist, and below it a
    // library that is there but has no resource entry points. Callers need to test only the
    // pointer.
    EXPECT_EQ(ResourceLibrary::open("/nonexistent/libLarkspanRsrc.so"), nullptr);
    // A real shared library that is not the resource library.
    EXPECT_EQ(ResourceLibrary::open(LKSP_COMMON_PATH), nullptr);
}

TEST(ProgramPictures, AreDrawnInTheirSizes)
{
    EXPECT_EQ(programPicture(kPictureIcon).size(), QSize(64, 64));
    EXPECT_EQ(programPicture(kPictureTitle).size(), QSize(200, 56));
    EXPECT_EQ(programPicture(kPictureStream).size(), QSize(60, 45));
    // The two sets of pictures do not overlap: 5001 is a step picture of the resource library, and
    // the program answers it with a null image.
    EXPECT_TRUE(programPicture(5001).isNull());
    const QList<QImage> frames = programAnimationFrames();
    // This has to be an assertion, since front() and the index below need a list that is not
    // empty.
    ASSERT_GE(frames.size(), 8);
    for (const QImage& frame : frames) {
        EXPECT_EQ(frame.size(), QSize(580, 64));
    }
    // The first frame is compared with the one halfway, index 4 if there are eight, so a list of
    // identical frames fails.
    EXPECT_NE(frames.front(), frames[frames.size() / 2]);  // it moves
}
