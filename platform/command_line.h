#pragma once
// Windows command lines: one text that the started program splits into its
// arguments. A service's registration holds such a text, so a program path
// with a blank in it must be quoted or the system would run another program
// (C:\Program → "C:\Program Files\...").
#include <string>
#include <string_view>
#include <vector>

namespace tarvo {

// One argument as it goes into a command line: unchanged unless it holds a
// blank, a tab, a line feed, a vertical tab or a double quote; then between
// double quotes, with each inner quote escaped by a backslash and the
// backslashes that precede a quote (an inner one or the closing one)
// doubled.
std::string quote_command_line_argument(std::string_view arg);

// Splits a command line as the C run time of a Windows program does: blanks
// and tabs separate arguments outside quotes; 2n backslashes before a quote
// give n backslashes and open or close quoting, 2n+1 give n backslashes and
// a literal quote; "" inside quotes is a literal quote; other backslashes
// stay as they are.
std::vector<std::string> split_command_line(std::string_view line);

}  // namespace tarvo
