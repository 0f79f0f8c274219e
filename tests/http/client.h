// A blocking test client: one connection, requests written whole or as raw
// bytes, responses parsed with the client side of the same HTTP library.
#pragma once

#include <poll.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <string>
#include <string_view>

#include "http/types.h"

namespace http::testing {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

class Client {
 public:
  explicit Client(unsigned short port) : socket_(ioc_) {
    boost::system::error_code ec;
    socket_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    connected_ = !ec;
  }

  bool connected() const { return connected_; }
  tcp::socket& socket() { return socket_; }

  // Sends a request and reads its response. Errors come back as ec.
  Response Do(std::string_view method, std::string_view target, boost::system::error_code& ec, int version = 11,
              std::string body = "") {
    Request req;
    req.method_string(method);
    req.target(target);
    req.version(version);
    req.set(Field::host, "localhost");
    if (!body.empty()) {
      req.body() = std::move(body);
      req.prepare_payload();
    }
    bhttp::write(socket_, req, ec);
    if (ec) return {};
    return Read(method == "HEAD", ec);
  }

  Response Do(std::string_view method, std::string_view target, int version = 11) {
    boost::system::error_code ec;
    Response res = Do(method, target, ec, version);
    lastError_ = ec;
    return res;
  }

  void WriteRaw(std::string_view bytes, boost::system::error_code& ec) {
    asio::write(socket_, asio::buffer(bytes.data(), bytes.size()), ec);
  }

  Response Read(bool head, boost::system::error_code& ec) {
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(64 << 20);
    if (head) parser.skip(true);
    bhttp::read(socket_, buffer_, parser, ec);
    if (ec) return {};
    return parser.release();
  }

  // Reads up to the end of one header block, for interim responses.
  std::string ReadHeaderBlock(boost::system::error_code& ec) {
    for (;;) {
      std::string_view have(static_cast<const char*>(buffer_.data().data()), buffer_.size());
      if (auto end = have.find("\r\n\r\n"); end != std::string_view::npos) {
        std::string text(have.substr(0, end + 4));
        buffer_.consume(end + 4);
        return text;
      }
      std::size_t n = socket_.read_some(buffer_.prepare(4096), ec);
      if (ec) return {};
      buffer_.commit(n);
    }
  }

  // True when the server has closed the connection: reading hits the end.
  bool ClosedByPeer() {
    char byte;
    boost::system::error_code ec;
    if (buffer_.size() > 0) return false;
    socket_.read_some(asio::buffer(&byte, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }

  // True when the server closes the connection within limit: it becomes
  // readable and reads as ended. False when it stays quiet that long.
  bool ClosedWithin(std::chrono::milliseconds limit) {
    if (buffer_.size() > 0) return false;
    pollfd p{socket_.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
    return ClosedByPeer();
  }

  boost::system::error_code lastError() const { return lastError_; }

 private:
  asio::io_context ioc_;
  tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
  bool connected_ = false;
  boost::system::error_code lastError_;
};

}  // namespace http::testing
