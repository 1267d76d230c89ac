/*
 * Supplies fixed version facts; the file version comes from LARKSPAN_FILE_VERSION.
 */
#include "programversion.h"

ProgramVersion programVersion()
{
    return ProgramVersion{LARKSPAN_FILE_VERSION, "Larkspan", "Copyright (C) 2026 Brevanta Corporation"};
}
