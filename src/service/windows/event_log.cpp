#include "service/windows/event_log.h"

#include <windows.h>

#include "common/windows/wide_text.h"

namespace mra::service::windows {

namespace {

class ApplicationLog final : public EventLog {
 public:
  explicit ApplicationLog(const std::string& source)
      : handle_(::RegisterEventSourceW(nullptr, common::windows::wide(source).c_str())) {}
  ~ApplicationLog() override {
    if (handle_ != nullptr) ::DeregisterEventSource(handle_);
  }
  ApplicationLog(const ApplicationLog&) = delete;
  ApplicationLog& operator=(const ApplicationLog&) = delete;

  void information(const std::string& text) override { write(EVENTLOG_INFORMATION_TYPE, text); }
  void error(const std::string& text) override { write(EVENTLOG_ERROR_TYPE, text); }

 private:
  void write(WORD type, const std::string& text) {
    if (handle_ == nullptr) return;
    const std::wstring line = common::windows::wide(text);
    const wchar_t* strings[] = {line.c_str()};
    ::ReportEventW(handle_, type, 0, 0, nullptr, 1, 0, strings, nullptr);
  }

  HANDLE handle_;
};

}  // namespace

std::unique_ptr<EventLog> open_event_log(const std::string& source) { return std::make_unique<ApplicationLog>(source); }

}  // namespace mra::service::windows
