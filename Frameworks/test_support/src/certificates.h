#pragma once
// Certificates for TLS tests, made once per test binary with openssl: a CA of
// the run, a server certificate it signed for "localhost" and 127.0.0.1, and
// one it signed for "other.example" only (a name mismatch on the loopback).
// The folder is readable by everyone (Dovecot's own users read the files) and
// removed when the binary ends.
#include <string>
#include <vector>

namespace ks::test {

struct test_certificates_t {
  std::string folder;
  std::string ca_file;
  std::string localhost_certificate;
  std::string localhost_key;
  std::string localhost_fingerprint; // SHA-256, "AB:CD:..."
  std::string other_certificate;
  std::string other_key;
};

// Null, with the reason in `failure`, when openssl could not make them.
test_certificates_t const* test_certificates(std::string* failure = nullptr);

// The whole content of a file; empty when it cannot be read.
std::string read_text_file(std::string const& path);

// Runs a program (no PATH search) to its end, with standard output into
// `out_path` and standard error into `err_path` when they are given; true
// when it exited with 0. Otherwise `failure`, when given, names the program
// and says why: not started (fork, the output files, the exec, with the
// system's reason), ended by a signal, or its exit status.
bool run_program(std::vector<std::string> const& args, std::string const& out_path = "", std::string const& err_path = "",
  std::string* failure = nullptr);

} // namespace ks::test
