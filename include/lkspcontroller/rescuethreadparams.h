// The parameter records handed to the controller's workers. Each record lives
// in the controller, one per worker slot; a worker copies it when it starts,
// so it holds its own share of the engine for its whole run and releasing
// the controller's pointer meanwhile frees nothing under it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lkspfatrescue/fatrescue.h"  // FATRescueThreadParam, the argument of the two FAT workers

class AvchdRescue;
class CSpaceBitmap;
class FileFormatRescue;
class KeptCardData;

// The argument of the signature worker. (The name is kept as the interface
// has it.) Copies share the engine; a move empties the source.
struct FileFormatRescueThreadParam {
    std::shared_ptr<FileFormatRescue> fileFormatRescue;
    // Card data kept for the signature engine's carving that no later step
    // reads (no AVCHD rescue follows): the worker discards it when it ends,
    // so that its wipe does not hold up the controller's thread. Else empty.
    std::shared_ptr<KeptCardData> keptCardData;
};

// The argument of the AVCHD analysis and the AVCHD folder rebuild workers.
struct AvchdRescueThreadParam {
    std::shared_ptr<AvchdRescue> avchdRescue;
    // The free-sector bitmap the analysis carves from.
    std::shared_ptr<CSpaceBitmap> spaceBitmap;
    // The saved stream files the folder rebuild is made around.
    std::shared_ptr<std::vector<std::string>> streamFiles;
    // Stream data the analysis kept for the carver; the analysis worker
    // discards it when it ends, so that its wipe does not hold up the
    // controller's thread.
    std::shared_ptr<KeptCardData> keptStreamData;
};
