#pragma once

// A DLL exports only what it marks so.
#define MRA_SDK_EXPORT_ATTRIBUTE __declspec(dllexport)
