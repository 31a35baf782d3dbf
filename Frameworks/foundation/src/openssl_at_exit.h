#pragma once
// OpenSSL's own clean-up at exit frees its global state and deletes the key
// under which it keeps each thread's (the thread's error queue, its random
// generators) while the dispatch pool's detached threads still live: a
// thread that ends after it (an idle one retiring as the process exits)
// leaves its state behind, found by the leak check as a leak, and one still
// in a TLS call would read what was freed. The end of the process gives all
// of it back anyway, so OpenSSL is asked to leave itself as it is.
//
// Thread: the entry point, before anything uses OpenSSL (its first
// initialisation decides). Failure: none to report; OpenSSL then cleans up
// at exit as by default.
namespace vez::crypto {

void keep_openssl_at_exit();

} // namespace vez::crypto
