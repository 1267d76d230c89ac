// The found-file record: what its constructor refuses, the restore kind its
// place and copy give, and how its transitions change it.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "fakeplugin.h"
#include "lksprestore/archivefileinfo.h"
#include "lksprestore/streamrestore.h"

namespace {
class IdleStream : public StreamRestore {
public:
    uint32_t getRestoreFileProgress() const override { return 0; }
    bool restoreStreamFile(ArchiveFileInfoPtr, const char*, uint64_t, int) override { return false; }
};

// Moves the list into a new shared one, so a case can write clusters({7, 8}) in place. Each call
// gives a separate list, so no two records share one through this helper.
std::shared_ptr<ClusterList> clusters(ClusterList list) { return std::make_shared<ClusterList>(std::move(list)); }

// The plug-in and stream that places point to by raw address. Declare it before the cases and
// records that use it, so that it outlives them.
struct Engines {
    FakePlugin plugin;
    IdleStream stream;
};

// Each case breaks a single rule and is otherwise acceptable, so a missing throw points to the
// rule named in its trace.
TEST(FindRecord, RefusesPlacesThatCannotBeReadBack)
{
    Engines engines;
    struct Case {
        const char* what;
        CardPlace place;
        std::shared_ptr<ClusterList> clusters;
        std::optional<ArchivedCopy> copy;
    };
    // The last field of PluginPlace tells whether it is read by clusters: with true a null list is
    // refused, with false it is fine. The bad copy names sit on a SectorPlace, which needs neither
    // list nor engine, so only the name can cause the throw. The 32-character name is one over the
    // longest accepted.
    const Case cases[] = {
        {"cluster place without a list", ClusterPlace{5, 0, 0}, nullptr, std::nullopt},
        {"plug-in place without plug-in", PluginPlace{nullptr, 100, 0, 0, 120, false}, nullptr, std::nullopt},
        {"plug-in place by clusters without a list", PluginPlace{&engines.plugin, 5, 0, 0, 0, true}, nullptr,
         std::nullopt},
        {"stream place without engine", StreamPlace{nullptr, 4096}, nullptr, std::nullopt},
        {"copy of a plug-in find", PluginPlace{&engines.plugin, 100, 0, 0, 120, false}, nullptr,
         ArchivedCopy{"SIG0001.BIN", 0}},
        {"copy without a name", SectorPlace{100, 0}, nullptr, ArchivedCopy{"", 0}},
        {"copy in another folder", SectorPlace{100, 0}, nullptr, ArchivedCopy{"../FAT0001.BIN", 0}},
        {"copy named .", SectorPlace{100, 0}, nullptr, ArchivedCopy{".", 0}},
        {"copy named ..", SectorPlace{100, 0}, nullptr, ArchivedCopy{"..", 0}},
        {"copy name too long", SectorPlace{100, 0}, nullptr, ArchivedCopy{std::string(32, 'A'), 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_THROW(ARCHIVE_FILE_INFO({".JPG"}, 10, FOUND_BY_SIGNATURE, c.place, c.clusters, c.copy),
                     std::invalid_argument);
    }
}

// The accepting side of the length limit: 31 characters pass uncut, 32 throw. A copy handed to the
// constructor makes the record an archive file from the start, without a call to archivedAt.
TEST(FindRecord, ArchiveNamesUpTo31BytesAreKeptWhole)
{
    const std::string longest(31, 'A');
    ARCHIVE_FILE_INFO record({".JPG"}, 10, FOUND_BY_SIGNATURE, SectorPlace{100, 0}, nullptr,
                             ArchivedCopy{longest, 512});
    EXPECT_EQ(record.archiveName(), longest);
    EXPECT_EQ(record.kind(), RESTORE_ARCHIVE_FILE);
}

// Both plug-in cases expect the same kind, so reading by clusters or by sectors must not affect
// it.
TEST(FindRecord, KindFollowsPlaceUntilArchived)
{
    Engines engines;
    struct Case {
        const char* what;
        CardPlace place;
        std::shared_ptr<ClusterList> clusters;
        uint32_t kind;
    };
    const Case cases[] = {
        {"clusters", ClusterPlace{7, 1, 2}, clusters({7, 8}), RESTORE_CLUSTER},
        {"sectors", SectorPlace{300, 12}, nullptr, RESTORE_SECTOR},
        {"plug-in by sectors", PluginPlace{&engines.plugin, 300, 0, 12, 310, false}, nullptr,
         RESTORE_SPECIAL_FILE_FORMAT},
        {"plug-in by clusters", PluginPlace{&engines.plugin, 7, 1, 12, 0, true}, clusters({7}),
         RESTORE_SPECIAL_FILE_FORMAT},
        {"stream", StreamPlace{&engines.stream, 4096}, nullptr, RESTORE_AVCHD},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // With the copy argument left out the record has no archived copy, and its archive name
        // must be an empty string, not null.
        const ARCHIVE_FILE_INFO record({".MTS"}, 10, FOUND_BY_SIGNATURE, c.place, c.clusters);
        EXPECT_EQ(record.kind(), c.kind);
        EXPECT_STREQ(record.archiveName(), "");
        EXPECT_FALSE(record.archivedCopy());
    }
}

TEST(FindRecord, ArchivingKeepsTheCardPlace)
{
    ARCHIVE_FILE_INFO record({"PHOTO.JPG", "Holiday photo.jpg"}, 5000, FOUND_FAT_LIVE, ClusterPlace{9, 0, 0},
                             clusters({9, 10, 11}));
    record.archivedAt({"FAT0001.BIN", 8192});

    EXPECT_EQ(record.kind(), RESTORE_ARCHIVE_FILE);
    EXPECT_STREQ(record.archiveName(), "FAT0001.BIN");
    // ASSERT rather than EXPECT, because the next check dereferences the optional and must not run
    // when it is empty.
    ASSERT_TRUE(record.archivedCopy());
    EXPECT_EQ(record.archivedCopy()->offset, 8192u);
    // The card place stays, for a save from the card when the archive is gone.
    ASSERT_TRUE(record.clusterPlace());
    EXPECT_EQ(record.clusterPlace()->firstCluster, 9u);
    // Compares the contents of the lists, not the pointers.
    EXPECT_EQ(*record.clusters(), (ClusterList{9, 10, 11}));
    EXPECT_STREQ(record.shortName(), "PHOTO.JPG");
    EXPECT_STREQ(record.longName(), "Holiday photo.jpg");
}

TEST(FindRecord, TransitionsChangeOnlyWhatTheyName)
{
    ARCHIVE_FILE_INFO record({"FILE0001.CHK"}, 4096, FOUND_FAT_LOST_CHAIN, ClusterPlace{20, 0, 0}, clusters({20}));
    EXPECT_FALSE(record.isHidden());
    EXPECT_FALSE(record.isSettled());

    record.hide();
    EXPECT_TRUE(record.isHidden());
    record.show();
    EXPECT_FALSE(record.isHidden());
    record.regrade(FOUND_CONFIRMED);
    EXPECT_EQ(record.howFound(), FOUND_CONFIRMED);
    record.rename(".JPG");
    EXPECT_STREQ(record.shortName(), ".JPG");
    record.settle();
    EXPECT_TRUE(record.isSettled());

    // A later copy that read more of the card does not hide an earlier loss.
    record.noteZeroFilled(3);
    // 3 then 1 must leave 3: neither the latest count (1) nor the sum (4), but the larger one.
    record.noteZeroFilled(1);
    EXPECT_EQ(record.zeroFilled(), 3u);
    record.noteCardCopyKept(true);
    EXPECT_TRUE(record.keptCardCopy());

    // Checked last, so that none of the transitions above may have altered the kind or the size.
    EXPECT_EQ(record.kind(), RESTORE_CLUSTER);
    EXPECT_EQ(record.size(), 4096u);
}

// The name has 305 characters, and cutting it from the end would take the extension first, so the
// cut has to come out of the part before it.
TEST(FindRecord, LongNamesAreCutKeepingTheExtension)
{
    const std::string longName = std::string(300, 'x') + ".jpeg";
    const ARCHIVE_FILE_INFO record({"XXXXXX~1.JPE", longName}, 1, FOUND_FAT_LIVE, SectorPlace{1, 0});
    const std::string kept = record.longName();
    EXPECT_LT(kept.size(), ARCHIVE_FILE_INFO::kNameSize);
    // If fewer than five characters were kept, the subtraction would wrap around and substr would
    // throw, which also fails the test.
    EXPECT_EQ(kept.substr(kept.size() - 5), ".jpeg");
}
}  // namespace
