// The one translation unit that compiles Beast's and Asio's TLS
// implementation (both are built with separate compilation).
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
