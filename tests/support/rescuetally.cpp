/*
 * Scores the files a rescue run saved against the recordings that were there to find.
 * readRescueOutput turns the manifest and the record lines into a list of files. tallyRescue looks
 * up their packets in an index of the recordings, gives each file a verdict, and then settles
 * every recording as exact, saved apart, incomplete or lost. tallyRebuiltFolder adds its findings
 * on the playable folder to an existing tally. The index refers to the recordings' bytes without
 * copying them, so they must stay unchanged while it is in use.
 */
#include "rescuetally.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string_view>
#include <unordered_map>

#include "blurayclips.h"

namespace {
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
constexpr size_t kPacket = 192;
constexpr size_t kAlignedUnit = 6144;
constexpr size_t kNone = SIZE_MAX;

uint16_t pidOf(const uint8_t* p) { return static_cast<uint16_t>(((p[5] & 0x1F) << 8) | p[6]); }

std::string_view packetAt(const Bytes& bytes, size_t index)
{
    // This is a view, not a copy, and the caller has to make sure that the packet at index lies
    // wholly inside bytes.
    return {reinterpret_cast<const char*>(bytes.data()) + index * kPacket, kPacket};
}

// Where each packet of the recordings lies: recording and packet index.
class PacketIndex {
public:
    struct Place {
        size_t recording, packet;
    };

    explicit PacketIndex(const std::vector<TallyRecording>& recordings)
    {
        // A packet that occurs several times gets one place for each occurrence. Bytes after the
        // last whole packet are not indexed.
        for (size_t r = 0; r < recordings.size(); ++r) {
            const Bytes& bytes = *recordings[r].bytes;
            for (size_t k = 0; k < bytes.size() / kPacket; ++k) places_[packetAt(bytes, k)].push_back({r, k});
        }
    }

    const std::vector<Place>* find(std::string_view packet) const
    {
        const auto found = places_.find(packet);
        return found == places_.end() ? nullptr : &found->second;
    }

    // The one recording that holds the packet, or kNone.
    static size_t soleRecording(const std::vector<Place>& places)
    {
        // Repeats inside one recording still point to it, while a packet found in two, as
        // identical null packets may be, says nothing about where a file came from. The list is
        // never empty, because an entry is created together with its first place.
        const size_t first = places.front().recording;
        for (const Place& place : places)
            if (place.recording != first) return kNone;
        return first;
    }

private:
    std::unordered_map<std::string_view, std::vector<Place>> places_;
};

// recording stays kNone for Unrelated and Mixed, and from and to are set only for Whole and Piece.
struct FileVerdict {
    enum class Kind { Unrelated, Mixed, Whole, Piece, Gapped };
    Kind kind = Kind::Unrelated;
    size_t recording = kNone;
    size_t from = 0, to = 0;  // the recording's bytes of a piece
};

// Whether `file` from `offset` on is the recording's bytes, followed by
// nothing but null packets short of one aligned unit past its end.
bool matchesAt(const Bytes& file, const Bytes& recording, size_t offset, size_t& length)
{
    // Without this test the subtraction below could go below zero and wrap.
    if (offset >= recording.size()) return false;
    length = std::min(file.size(), recording.size() - offset);
    if (!std::equal(file.begin(), file.begin() + static_cast<long>(length),
                    recording.begin() + static_cast<long>(offset)))
        return false;
    // Bytes can be left over only when the recording's end was reached, since length is the
    // smaller of the two sizes. Null packets are therefore accepted as padding behind the end, but
    // not in place of missing data in the middle.
    const size_t rest = file.size() - length;
    if (rest == 0) return true;
    if (rest >= kAlignedUnit || rest % kPacket != 0) return false;
    for (size_t at = length; at < file.size(); at += kPacket)
        if (pidOf(file.data() + at) != 0x1FFF) return false;
    return true;
}

FileVerdict judge(const Bytes& file, const std::vector<TallyRecording>& recordings, const PacketIndex& index)
{
    FileVerdict verdict;
    std::set<size_t> owners;
    size_t anchorFile = kNone, anchorPacket = 0;
    // Packets found nowhere, or in several recordings, are passed over here. If they do not belong
    // where they are, the byte comparison further down notices it.
    for (size_t k = 0; k < file.size() / kPacket; ++k) {
        const auto* places = index.find(packetAt(file, k));
        if (!places) continue;
        const size_t sole = PacketIndex::soleRecording(*places);
        if (sole == kNone) continue;
        owners.insert(sole);
        // The anchor is the first packet with exactly one possible place, so it alone fixes where
        // in the recording the file would have to start.
        if (anchorFile == kNone && places->size() == 1) {
            anchorFile = k;
            anchorPacket = places->front().packet;
        }
    }
    if (owners.empty()) return verdict;
    if (owners.size() > 1) {
        verdict.kind = FileVerdict::Kind::Mixed;
        return verdict;
    }
    verdict.recording = *owners.begin();
    // Set ahead of the checks, so that each early return below reports a file that holds this
    // recording's packets but is no contiguous stretch of it.
    verdict.kind = FileVerdict::Kind::Gapped;
    // An anchor nearer the recording's start than the file's means that the file has something in
    // front that the recording has not.
    if (anchorFile == kNone || anchorPacket < anchorFile) return verdict;
    const Bytes& recording = *recordings[verdict.recording].bytes;
    // If packet 3 of the file is packet 103 of the recording, the file should start at packet 100,
    // byte 19,200.
    const size_t offset = (anchorPacket - anchorFile) * kPacket;
    size_t length = 0;
    if (!matchesAt(file, recording, offset, length)) return verdict;
    verdict.from = offset;
    verdict.to = offset + length;
    // Starting at 0 is not enough for Whole: a file that breaks off early is a Piece. Padding does
    // not count, as length covers the recording's bytes only.
    verdict.kind = offset == 0 && length == recording.size() ? FileVerdict::Kind::Whole : FileVerdict::Kind::Piece;
    return verdict;
}

bool covers(std::vector<std::pair<size_t, size_t>> pieces, size_t size)
{
    // Sorted by start, the pieces need one pass that tracks how far they reach. 0-600 and 400-1000
    // cover 1000 bytes, while 0-400 and 600-1000 fail because 600 lies past 400. Overlaps do no
    // harm.
    std::sort(pieces.begin(), pieces.end());
    size_t reached = 0;
    for (const auto& [from, to] : pieces) {
        if (from > reached) return false;
        reached = std::max(reached, to);
    }
    return reached >= size;
}

// The JSON string value of `key` in `line`, with \" and \\ undone; empty
// when the line has none.
std::string jsonStringField(const std::string& line, const std::string& key)
{
    // The search expects no space between the colon and the value.
    const std::string opening = "\"" + key + "\":\"";
    size_t at = line.find(opening);
    if (at == std::string::npos) return {};
    std::string value;
    for (at += opening.size(); at < line.size() && line[at] != '"'; ++at) {
        if (line[at] == '\\' && at + 1 < line.size()) ++at;
        value += line[at];
    }
    return value;
}

bool flagsIncomplete(const std::string& line)
{
    if (line.find("\"incomplete\":true") != std::string::npos) return true;
    const std::string key = "\"zeroFilledSectors\":";
    const size_t at = line.find(key);
    // One digit is enough, because a JSON number other than zero does not begin with 0: 12 flags
    // the file, 0 does not. A line without the key is not flagged by it.
    return at != std::string::npos && at + key.size() < line.size() && line[at + key.size()] != '0';
}

Bytes readBytes(const fs::path& path)
{
    // A file that cannot be opened reads as empty. judge then finds no packets and calls it
    // Unrelated, and a clip read this way matches no recording.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const std::string kStreamFolder = "PRIVATE/AVCHD/BDMV/STREAM/";

bool isStreamName(const std::string& path)
{
    std::string extension = fs::path(path).extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return extension == ".MTS" || extension == ".M2TS";
}
}  // namespace

RescueTally& RescueTally::operator+=(const RescueTally& other)
{
    recordings += other.recordings;
    exact += other.exact;
    savedApart += other.savedApart;
    incomplete += other.incomplete;
    lost += other.lost;
    mixed += other.mixed;
    gapCalledWhole += other.gapCalledWhole;
    gapFlagged += other.gapFlagged;
    cutCalledWhole += other.cutCalledWhole;
    extraCopies += other.extraCopies;
    // One folder that fails to open marks the whole sum, where the other fields add up.
    folderOpens = folderOpens && other.folderOpens;
    clipsNotWhole += other.clipsNotWhole;
    clipsTwice += other.clipsTwice;
    clipsWrongLength += other.clipsWrongLength;
    keptPieces.insert(keptPieces.end(), other.keptPieces.begin(), other.keptPieces.end());
    notes.insert(notes.end(), other.notes.begin(), other.notes.end());
    return *this;
}

bool RescueTally::clean() const
{
    // incomplete and lost need no test of their own: tallyRescue puts every recording into exactly
    // one of four groups, so the first comparison already forces both to 0.
    return exact + savedApart == recordings && mixed == 0 && gapCalledWhole == 0 && gapFlagged == 0 &&
           cutCalledWhole == 0 && extraCopies == 0 && folderOpens && clipsNotWhole == 0 && clipsTwice == 0 &&
           clipsWrongLength == 0;
}

std::string RescueTally::summary() const
{
    std::ostringstream text;
    text << "recordings " << recordings << ": exact " << exact << ", saved apart and flagged " << savedApart
         << ", incomplete " << incomplete << ", lost " << lost << "; files: mixed " << mixed << ", gap called whole "
         << gapCalledWhole << ", gap flagged " << gapFlagged << ", cut called whole " << cutCalledWhole
         << ", extra copies " << extraCopies << "; clips: not whole " << clipsNotWhole << ", twice " << clipsTwice
         << ", wrong length " << clipsWrongLength << (folderOpens ? "" : ", folder does not open");
    return text.str();
}

RescueTally tallyRescue(const std::vector<TallyRecording>& recordings, const std::vector<SavedFile>& saved)
{
    const PacketIndex index(recordings);
    RescueTally tally;
    tally.recordings = recordings.size();
    std::vector<size_t> wholeCopies(recordings.size(), 0);
    std::vector<std::vector<std::pair<size_t, size_t>>> flaggedPieces(recordings.size());
    std::vector<bool> anyPiece(recordings.size(), false);
    for (const SavedFile& file : saved) {
        const FileVerdict verdict = judge(file.bytes, recordings, index);
        // A clip in the rebuilt folder is presented as a whole recording, so a flag on it does not
        // excuse a cut or a gap.
        const bool flagged = file.flagged && !file.listedAsClip;
        const std::string recording = verdict.recording == kNone ? "" : " of " + recordings[verdict.recording].name;
        switch (verdict.kind) {
        case FileVerdict::Kind::Unrelated: break;
        case FileVerdict::Kind::Mixed:
            ++tally.mixed;
            tally.notes.push_back(file.path + ": holds packets of two recordings");
            break;
        case FileVerdict::Kind::Whole:
            ++wholeCopies[verdict.recording];
            // A whole copy enters the list as a piece from 0 to the end, whether flagged or not,
            // so keptPieces shows it too.
            flaggedPieces[verdict.recording].emplace_back(0, recordings[verdict.recording].bytes->size());
            break;
        case FileVerdict::Kind::Piece:
            // An unflagged piece marks the recording as partly found but does not help to cover
            // it, because only flagged pieces enter the list. A Mixed file does neither, so a
            // recording found only in such a file counts as lost.
            anyPiece[verdict.recording] = true;
            if (flagged) {
                flaggedPieces[verdict.recording].emplace_back(verdict.from, verdict.to);
            } else {
                ++tally.cutCalledWhole;
                tally.notes.push_back(file.path + ": bytes " + std::to_string(verdict.from) + "-" +
                                      std::to_string(verdict.to) + recording + ", not flagged");
            }
            break;
        case FileVerdict::Kind::Gapped:
            anyPiece[verdict.recording] = true;
            ++(flagged ? tally.gapFlagged : tally.gapCalledWhole);
            tally.notes.push_back(file.path + ": not a contiguous stretch" + recording +
                                  (flagged ? " (flagged)" : ", not flagged"));
            break;
        }
    }
    for (size_t r = 0; r < recordings.size(); ++r) {
        // One entry is added for each recording, in their order, so keptPieces can be read by
        // recording index.
        tally.keptPieces.push_back(flaggedPieces[r]);
        if (wholeCopies[r] > 0) {
            ++tally.exact;
            // Three whole copies add 2 here, but leave a single note.
            tally.extraCopies += wholeCopies[r] - 1;
            if (wholeCopies[r] > 1) tally.notes.push_back(recordings[r].name + ": saved whole more than once");
        } else if (covers(flaggedPieces[r], recordings[r].bytes->size())) {
            ++tally.savedApart;
        } else {
            ++(anyPiece[r] ? tally.incomplete : tally.lost);
            tally.notes.push_back(recordings[r].name + (anyPiece[r] ? ": saved incomplete" : ": lost"));
        }
    }
    return tally;
}

std::vector<SavedFile> readRescueOutput(const fs::path& outdir, const std::string& recordLines)
{
    std::set<std::string> flaggedOutputs;
    std::istringstream lines(recordLines);
    for (std::string line; std::getline(lines, line);)
        if (flagsIncomplete(line)) flaggedOutputs.insert(jsonStringField(line, "output"));

    std::vector<SavedFile> saved;
    // A missing manifest yields no lines and so no files, which makes every recording count as
    // lost.
    std::ifstream manifest(outdir / "manifest.txt");
    for (std::string line; std::getline(manifest, line);) {
        // "SHA256  PATH", sha256sum's layout; comment lines start with '#'.
        if (line.size() <= 66 || line[0] == '#') continue;
        // The checksum takes 64 characters and the separator two. The size test above leaves at
        // least one character for the path.
        const std::string path = line.substr(66);
        const bool inFolder = path.rfind("PRIVATE/AVCHD/", 0) == 0;
        const bool clip = path.rfind(kStreamFolder, 0) == 0;
        // Inside the AVCHD folder only the stream files are of interest. Outside it any path with
        // a stream extension is taken.
        if ((inFolder && !clip) || !isStreamName(path)) continue;
        SavedFile file;
        file.path = path;
        file.bytes = readBytes(outdir / path);
        file.listedAsClip = clip;
        // The path has to equal the record's output field character for character for the flag to
        // be found.
        file.flagged = !clip && flaggedOutputs.count(path) > 0;
        saved.push_back(std::move(file));
    }
    return saved;
}

void tallyRebuiltFolder(const fs::path& outdir, const std::vector<TallyRecording>& recordings, RescueTally& tally)
{
    const fs::path folder = outdir / "PRIVATE" / "AVCHD";
    std::error_code error;
    // Without a rebuilt folder the tally is left as it is. The error argument keeps exists from
    // throwing.
    if (!fs::exists(folder / "BDMV", error)) return;
    const auto clips = playedClips(folder);
    if (!clips) {
        tally.folderOpens = false;
        tally.notes.push_back("libbluray does not open the rebuilt folder");
        return;
    }
    std::vector<int> played(recordings.size(), 0);
    for (const PlayedClip& clip : *clips) {
        const Bytes bytes = readBytes(outdir / (kStreamFolder + clip.clipId + ".MTS"));
        size_t source = kNone;
        for (size_t r = 0; r < recordings.size() && source == kNone; ++r) {
            size_t length = 0;
            // Starting at 0 and matching the full size, the clip has to hold the entire recording,
            // with null padding allowed behind it. The loop stops at the first recording that
            // fits.
            if (matchesAt(bytes, *recordings[r].bytes, 0, length) && length == recordings[r].bytes->size()) source = r;
        }
        if (source == kNone) {
            ++tally.clipsNotWhole;
            tally.notes.push_back("clip " + clip.clipId + " plays no recording whole");
            continue;
        }
        const TallyRecording& recording = recordings[source];
        // The count is raised for every matching clip, so a recording played three times adds 2 to
        // clipsTwice.
        if (++played[source] > 1) {
            ++tally.clipsTwice;
            tally.notes.push_back("clip " + clip.clipId + ": " + recording.name + " played again");
        }
        const double expected = recording.pictures * recording.ticksPerPicture;
        // The played time may be off by one GOP either way. With 22 pictures of 3003 ticks in GOPs
        // of 15, 66,066 ticks are expected and 21,021 to 111,111 pass.
        if (std::fabs(static_cast<double>(clip.duration) - expected) >
            recording.gopLength * recording.ticksPerPicture) {
            ++tally.clipsWrongLength;
            tally.notes.push_back("clip " + clip.clipId + ": " + std::to_string(clip.duration) + " ticks, " +
                                  recording.name + " lasts " + std::to_string(static_cast<uint64_t>(expected)));
        }
    }
}
