#pragma once
// Structured logging: a target named after the module, a level, a message and named fields.
// Lines go to the sink installed last (the application's log file, a test's memory); with none,
// they are dropped.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fennu::base::log {

// Debug records are for measurements that tests and benchmarks collect; the log file leaves them
// out.
enum class Level { Info, Warn, Error, Debug };

struct Field {
    std::string name;
    std::string value;
};

struct Record {
    Level level;
    std::string_view target;
    std::string_view message;
    const std::vector<Field>& fields;
};

class Sink {
  public:
    virtual ~Sink() = default;
    virtual void write(const Record& record) = 0;
};

// Installs `sink` for its own lifetime; the sink it replaced comes back when it ends. Scopes end
// in the reverse order they began.
class SinkScope {
  public:
    explicit SinkScope(std::shared_ptr<Sink> sink);
    ~SinkScope();
    SinkScope(const SinkScope&) = delete;
    SinkScope& operator=(const SinkScope&) = delete;

  private:
    std::shared_ptr<Sink> previous_;
};

void write(Level level, std::string_view target, std::string_view message,
           std::vector<Field> fields = {});

inline void debug(std::string_view target, std::string_view message,
                  std::vector<Field> fields = {}) {
    write(Level::Debug, target, message, std::move(fields));
}
inline void info(std::string_view target, std::string_view message,
                 std::vector<Field> fields = {}) {
    write(Level::Info, target, message, std::move(fields));
}
inline void warn(std::string_view target, std::string_view message,
                 std::vector<Field> fields = {}) {
    write(Level::Warn, target, message, std::move(fields));
}
inline void error(std::string_view target, std::string_view message,
                  std::vector<Field> fields = {}) {
    write(Level::Error, target, message, std::move(fields));
}

const char* level_name(Level level);

// Collects records in memory, for tests and for the self-test.
class MemorySink final : public Sink {
  public:
    struct Line {
        Level level;
        std::string target;
        std::string message;
        std::vector<Field> fields;
    };
    void write(const Record& record) override;
    std::vector<Line> lines() const;
    bool contains(std::string_view message) const;

  private:
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
};

}  // namespace fennu::base::log
