// talveron: the management program beside talveron-server.
#include "cmd/talveron/app.h"
#include "pkg/httpstream/curl_setup.h"

int main(int argc, char** argv) {
  talveron::httpstream::GlobalInit();  // before any thread starts
  return talveron::cli::Main(argc, argv);
}
