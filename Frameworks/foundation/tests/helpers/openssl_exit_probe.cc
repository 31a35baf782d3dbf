// A thread that used OpenSSL's random generator and set an OpenSSL error
// ends while the process is exiting, after OpenSSL's own exit handler would
// have run (an exit handler registered before OpenSSL's holds the process
// until the thread is gone). Exits 0 unless the leak check finds what the
// thread kept. With "--library-default" OpenSSL cleans up at exit as it
// does by default.
#include <foundation/openssl_at_exit.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

void* pool_like_thread(void*)
{
  unsigned char bytes[16];
  RAND_bytes(bytes, sizeof bytes);
  EVP_MD* const none = EVP_MD_fetch(nullptr, "no such digest", nullptr);
  EVP_MD_free(none);
  ::usleep(300 * 1000);
  return nullptr;
}

void hold_the_exit()
{
  ::usleep(600 * 1000);
}

} // namespace

int main(int argc, char** argv)
{
  std::atexit(hold_the_exit);
  if(argc < 2 || std::strcmp(argv[1], "--library-default") != 0)
    vez::crypto::keep_openssl_at_exit();
  unsigned char bytes[4];
  RAND_bytes(bytes, sizeof bytes);
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  if(pthread_create(&thread, &attributes, pool_like_thread, nullptr) != 0)
    return 2;
  ::usleep(100 * 1000);
  std::exit(0);
}
