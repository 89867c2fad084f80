// The compiled parts of Boost.Asio (with its TLS layer) and Boost.Beast, built once here instead
// of inline in every file that uses them. Every user is compiled with
// BOOST_ASIO_SEPARATE_COMPILATION and BOOST_BEAST_SEPARATE_COMPILATION (the tq_asio target).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
