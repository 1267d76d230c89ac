// The numbers the error log writes for the place that caught an error.
#pragma once

enum ErrorPartCode : int {
    PART_RESCUE_POLL = 1000,     // rescue run: an LkIOException while the rescue runs
    PART_RESCUE_UNKNOWN = 1001,  // rescue run: an exception of another type
    PART_RESCUE_START = 1002,    // rescue run: thrown by rescue itself
    PART_PAGE_HANDLER = 1100,    // a handler of the main dialog, a page or the preview that let an error out
    PART_PREVIEW = 1200,         // restoring a found file for the preview
    PART_SAVE = 1300,            // saving, in the file loop or the AVCHD folder step
    PART_RESCUE_TIME = 1400,     // the rescue-time estimate
    PART_VERSION_LIST = 1500,    // the version list of the About box
};
