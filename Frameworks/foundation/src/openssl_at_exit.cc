#include "openssl_at_exit.h"

#include <openssl/crypto.h>

namespace vez::crypto {

void keep_openssl_at_exit()
{
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

} // namespace vez::crypto
