// What each library of the system exports. The libraries are built with
// symbols hidden by default (cmake/LkTargets.cmake), so only what carries
// its library's macro (classes with their type information, functions) is
// seen by the other libraries, the programs and the plug-ins. The same
// attribute serves the library that defines a symbol and those that use it.
#pragma once

#define LKSP_VISIBLE __attribute__((visibility("default")))

#define LKSP_COMMON_EXPORT LKSP_VISIBLE
#define LKSP_RESTORE_EXPORT LKSP_VISIBLE
#define LKSP_FAT_EXPORT LKSP_VISIBLE
#define LKSP_AVCHD_EXPORT LKSP_VISIBLE
#define LKSP_SIGNATURE_EXPORT LKSP_VISIBLE
#define LKSP_CONTROLLER_EXPORT LKSP_VISIBLE
// The two functions a plug-in module exports: getPluginInstance and
// LkFileVersion.
#define LKSP_PLUGIN_EXPORT extern "C" LKSP_VISIBLE
