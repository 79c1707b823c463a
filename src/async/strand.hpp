#pragma once
// Strands: everything of one connection (and of one symbol run's feed and forwarders) runs on one, so
// a hand-over through a channel resumes the receiver on the same thread instead of waking another.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/strand.hpp>
#include <utility>

namespace depthwarden::async {

namespace detail {
using IoExecutor = boost::asio::io_context::executor_type;
using TrackedIoExecutor = decltype(boost::asio::prefer(std::declval<IoExecutor>(),
                                                       boost::asio::execution::outstanding_work.tracked));
}  // namespace detail

// A new strand of `executor`. Over the io_context's own executor where `executor` holds one: such a strand
// fits inside an any_io_executor, whereas a strand over an any_io_executor is allocated anew by every copy
// that changes a property, which every asynchronous operation and every post makes (its work tracking).
inline boost::asio::any_io_executor new_strand(const boost::asio::any_io_executor& executor) {
  namespace asio = boost::asio;
  if (const auto* io = executor.target<detail::IoExecutor>()) return asio::make_strand(*io);
  if (const auto* io = executor.target<detail::TrackedIoExecutor>()) return asio::make_strand(*io);
  return asio::make_strand(executor);
}

// The executor itself when it already is a strand, otherwise a new strand of it.
inline boost::asio::any_io_executor strand_of(const boost::asio::any_io_executor& executor) {
  namespace asio = boost::asio;
  if (executor.target<asio::strand<asio::any_io_executor>>() ||
      executor.target<asio::strand<detail::IoExecutor>>() ||
      executor.target<asio::strand<detail::TrackedIoExecutor>>()) {
    return executor;
  }
  return new_strand(executor);
}

}  // namespace depthwarden::async
