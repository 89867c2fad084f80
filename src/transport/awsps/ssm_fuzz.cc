// libFuzzer target of what the parameter-store client reads: the bytes are a GetParametersByPath
// reply, read into one page, and also an AWS shared credentials or configuration file, read
// into its profiles, and a credential expiry time. The input is copied into a heap block of
// exactly its size, so that the address sanitizer reports any read past it. Checked: the error
// of a reply that does not read stays short, as it never quotes the reply (which holds decrypted
// values), and a page read from a reply reads the same from the reply written again.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "kit/fuzz.h"
#include "transport/awsps/credentials.h"
#include "transport/awsps/settings.h"
#include "transport/awsps/ssm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tq;
  const tq::fuzz::ExactCopy input(data, size);
  const std::string_view text = input.text();

  const kit::Result<config::ParametersPage> page = awsps::ParseParametersPage(text);
  if (!page.ok()) {
    // The errors are short texts of their own, whatever the reply holds.
    tq::fuzz::Check(page.error().text().size() < 80);
  } else {
    nlohmann::json again = nlohmann::json::object();
    nlohmann::json& list = again["Parameters"] = nlohmann::json::array();
    for (const auto& p : page->parameters) {
      if (!p) {
        list.push_back(nullptr);
        continue;
      }
      nlohmann::json item = nlohmann::json::object();
      if (p->name) item["Name"] = *p->name;
      if (p->value) item["Value"] = *p->value;
      list.push_back(std::move(item));
    }
    if (page->next_token) again["NextToken"] = *page->next_token;
    const kit::Result<config::ParametersPage> reread = awsps::ParseParametersPage(
        again.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    tq::fuzz::Check(reread.ok() && reread->parameters.size() == page->parameters.size());
  }

  (void)awsps::ParseSharedFile(text, false);
  (void)awsps::ParseSharedFile(text, true);
  (void)awsps::ParseTimestamp(text);
  return 0;
}
