// Included through utl/utl.h.
#pragma once
