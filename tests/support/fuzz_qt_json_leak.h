// Included by the one source of a fuzz program that defines its libFuzzer entry points.
#pragma once

// Qt 5.15's JSON parser loses a small block on an object with a repeated key whose replaced value is an
// array or object; that leak is Qt's, and the leak check would stop every run at the first such input.
// Allocations made from this program's own frames are still checked.
extern "C" const char* __lsan_default_suppressions() { return "leak:libQt5Core.so\n"; }
