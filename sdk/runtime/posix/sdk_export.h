#pragma once

// Modules are built with hidden visibility: only what is marked so is exported.
#define MRA_SDK_EXPORT_ATTRIBUTE __attribute__((visibility("default")))
