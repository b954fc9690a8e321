// Included through xpl/xpl.h.
#pragma once
