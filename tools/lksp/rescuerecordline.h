// The line `lksp rescue` prints on standard output for each record as it
// settles: one JSON object per line,
//   {"index":3,"fileName":"IMG_0001.JPG","longFileName":"","size":70000,
//    "foundState":0,"restoreKind":1,"clusters":[[5,3],[12,1]],"output":"00003-IMG_0001.JPG"}
// "clusters" lists the record's cluster chain as runs [first, count] in file
// order ([] without a chain); "output" is the file name it is saved under.
// Names are card text: they are escaped as JSON requires (quotes,
// backslashes, every control character as \uXXXX) and bytes that are not
// UTF-8 become U+FFFD, so that every line is valid JSON.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lksprestore/archivefileinfo.h"

std::string jsonString(std::string_view text);
std::string recordLine(uint32_t index, const ARCHIVE_FILE_INFO& record, const std::string& output);
