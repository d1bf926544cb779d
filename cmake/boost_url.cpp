// Boost.URL compiled into the Windows build (Debian has no Windows build of the library).
#include <boost/url/src.hpp>
