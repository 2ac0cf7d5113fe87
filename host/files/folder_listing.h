#pragma once
// The answer to a folder listing: which entries, in which order, and how
// many of them fit in one message of the channel.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "proto/file_msg.h"

namespace tarvo {

// The key names are compared by: the full Unicode lower-case form, in UTF-8.
std::string listing_key(std::string_view name);

// True when `a` sorts before `b`: folders first, then by listing_key as
// byte strings (a proper prefix first).
bool listing_order(const DirEntry& a, const DirEntry& b);

// The entries of a listing of `path`: the drives for an empty path (in
// their own order), else the folder's items stably sorted by listing_order;
// none when the folder cannot be read. Blocking file-system work.
std::vector<DirEntry> build_listing(std::string_view path);

// Cuts `listing` to the entries (from the front) whose encoding fits in
// `max_bytes`; returns how many were left out.
size_t fit_listing(FileMsg::Listing& listing, size_t max_bytes);

}  // namespace tarvo
