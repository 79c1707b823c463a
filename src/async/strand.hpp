#pragma once
// Strands: everything of one connection (and of one symbol run's feed and forwarders) runs on one, so
// a hand-over through a channel resumes the receiver on the same thread instead of waking another.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace depthwarden::async {

// The executor itself when it already is a strand, otherwise a new strand of it.
inline boost::asio::any_io_executor strand_of(const boost::asio::any_io_executor& executor) {
  namespace asio = boost::asio;
  if (executor.target<asio::strand<asio::any_io_executor>>() ||
      executor.target<asio::strand<asio::io_context::executor_type>>()) {
    return executor;
  }
  return asio::make_strand(executor);
}

}  // namespace depthwarden::async
