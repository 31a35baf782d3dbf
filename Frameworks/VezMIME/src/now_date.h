#pragma once
// Time stamps of pseudo-headers such as "#date-received".
#include <string>

// The current time (`vez::clock`) in UTC as "%Y-%m-%d %H:%M:%S".
std::string now_date();
