// Directory data from a card, indexed into exFAT entry sets, checked and
// named; and the input as UTF-16 and UTF-8 names. Besides staying inside its
// buffers, every name that comes out must be well-formed UTF-8 and every
// short name 8.3-sized.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "lkspfatrescue/directoryentrydatacontrolex.h"
#include "directoryentrydatamanagerex.h"
#include "nameconversion.h"
#include "lkspcommon/utf8text.h"

namespace {

void require(bool condition)
{
    if (!condition) __builtin_trap();
}

void checkShortName(const std::string& longName)
{
    const std::string shortName = makeShortFileName(longName);
    require(isValidUtf8(shortName));
    require(shortName.size() <= 12);  // 8 bytes (or 6 and "~1"), a full stop, 3 bytes
    require(shortName.find_first_of("/\\") == std::string::npos);
}

void checkNames(const DirectoryEntryDataControlEx& set)
{
    const std::string longName = set.getLongFileName();
    require(isValidUtf8(longName));
    require(longName.size() <= 255 * 3);
    checkShortName(longName);
}

void checkSet(const DirectoryEntryDataControlEx& set)
{
    checkNames(set);
    set.getFirstCluster();
    set.getDataLength();
    set.getFileAttributes();
    set.isUsingFatChain();
    for (int lenient = 0; lenient <= 1; ++lenient) {
        DirectoryEntryDataControlEx checked = set;
        if (checked.checkEntrySet(lenient) != DirectoryEntryDataControlEx::kAccepted) continue;
        require(checked.entrySet().size() % kExFatEntrySize == 0);
        require(checked.entrySet().size() >= 2 * kExFatEntrySize);
        require(checked.getFirstCluster() >= 2 && checked.getDataLength() != 0);
        if (lenient == 0) {
            require(checked.entrySet().size() / kExFatEntrySize - 1 == checked.getFileEntry().secondaryCount);
            require(checked.getStreamExtensionEntry().validDataLength == checked.getDataLength());
        }
        checkNames(checked);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<uint8_t> bytes(data, data + size);

    DirectoryEntryDataManagerEx directory;
    directory.setDirectoryData(bytes);
    require(directory.isParsed());
    DirectoryEntryDataControlEx set;
    for (uint32_t index = 0; directory.getEntrySet(index, set); ++index) {
        require(set.entrySet().size() <= 19 * kExFatEntrySize);
        checkSet(set);
    }
    require(!directory.getEntrySet(static_cast<uint32_t>(directory.entrySets().size()), set));
    if (directory.getAllocationBitmapEntry(set)) checkSet(set);
    if (directory.getUpcaseTableEntry(set)) checkSet(set);
    directory.hasBitmapAndUpcase();

    // The raw input as one set, cut entries and all.
    DirectoryEntryDataControlEx whole;
    whole.setEntrySet(bytes);
    checkSet(whole);

    // The input as a UTF-16 name and as UTF-8 text.
    std::u16string wide(size / 2, u'\0');
    for (size_t i = 0; i < wide.size(); ++i) wide[i] = static_cast<char16_t>(data[2 * i] | data[2 * i + 1] << 8);
    const std::string fromWide = wideToMultiByte(wide);
    require(isValidUtf8(fromWide));
    require(fromWide.size() <= 3 * wide.size());
    const std::string narrow(reinterpret_cast<const char*>(data), size);
    require(isValidUtf8(wideToMultiByte(multiByteToWide(narrow))));
    checkShortName(narrow);
    return 0;
}
