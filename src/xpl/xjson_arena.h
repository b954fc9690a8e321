// Reading a JSON file into storage the caller chooses, for a reader that only walks the tree once
// (a monotonic arena frees every node in one step instead of one by one).
#pragma once

#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <string>

// As xjsonReadFromFile (the same errors), the tree's nodes made in `storage`. A file of more than
// `maxBytes` bytes is refused unread (XjsonFileError), as is anything but a regular file.
boost::json::value xjsonReadFromFileIn(const std::string& path, boost::json::storage_ptr storage,
                                       uint64_t maxBytes = UINT64_MAX);
