#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/formatter.h>

namespace mra::log {

// A record's level as the text layouts name it: DEBUG, INFO, WARNING, ERROR, CRITICAL, NOTSET.
std::string_view level_text(spdlog::level::level_enum l);

// Renders records with a "%(attribute)s" format, as the loggers/handlers/formatters INI layout
// writes them: widths, alignment and precision included ("%(levelname)-8s", "%(msecs)03d").
// Without a date format, asctime reads "2026-12-15 10:00:00,123" in local time; with one, it
// is that strftime pattern alone. Every line ends with "\n".
class PercentFormatter final : public spdlog::formatter {
 public:
  // Throws std::invalid_argument when the format names an unknown attribute or has a field
  // it cannot render.
  explicit PercentFormatter(const std::string& format = "%(message)s", std::string datefmt = {});

  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
  std::unique_ptr<spdlog::formatter> clone() const override;

  // One piece of the format: literal text (attribute empty) or one "%(attribute)..." field.
  struct Field {
    std::string literal;
    std::string attribute;
    std::string flags;  // printf flags: "-", "0", "+", " ", "#"
    int width = -1;
    int precision = -1;
    char conversion = 's';
  };

 private:
  std::vector<Field> fields_;  // literal text or an attribute, in order
  std::string datefmt_;
};

}  // namespace mra::log
