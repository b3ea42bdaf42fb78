#include "openrpc/error.hpp"

#include <gtest/gtest.h>

namespace openrpc {
namespace {

TEST(RpcClientError, DisplayTextPerKind) {
  struct Case {
    RpcClientError error;
    std::string want;
  };
  // The rpc kind appears twice because its text has two forms, without and with data; the data
  // must show up unchanged.
  const Case cases[] = {
      {RpcClientError::connection("x"), "Connection error: x"},
      {RpcClientError::serialization("x"), "Serialization error: x"},
      {RpcClientError::deserialization("x"), "Deserialization error: x"},
      {RpcClientError::transport("x"), "Transport error: x"},
      {RpcClientError::timeout("x"), "Timeout: x"},
      {RpcClientError::invalid_response("x"), "Invalid response: x"},
      {RpcClientError::rpc(-5, "boom", std::nullopt), "RPC error -5: boom"},
      {RpcClientError::rpc(7, "boom", R"({"a":[1,null]})"), R"(RPC error 7: boom (data: {"a":[1,null]}))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.error.display(), c.want);
    // Goes through the fmt::formatter specialization, which must agree with display().
    EXPECT_EQ(fmt::format("{}", c.error), c.want);
  }
}

}  // namespace
}  // namespace openrpc
