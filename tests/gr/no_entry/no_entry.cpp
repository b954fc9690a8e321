// A library that loads but does not export the renderer's entry point.
extern "C" int grApiInitMissing() { return 0; }
