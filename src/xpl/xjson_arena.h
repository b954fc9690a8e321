// Reading a JSON file into storage the caller chooses, for a reader that only walks the tree once
// (a monotonic arena frees every node in one step instead of one by one).
#pragma once

#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>

#include <string>

// As xjsonReadFromFile (the same errors), the tree's nodes made in `storage`.
boost::json::value xjsonReadFromFileIn(const std::string& path, boost::json::storage_ptr storage);
