#include "common/classlib/managedservice.h"

#include <stdexcept>

#include <gtest/gtest.h>

namespace {

// Follows the discipline every service keeps; `failNext` makes one start fail.
class CountingService : public ManagedService {
 public:
  CountingService() : ManagedService("counting") {}
  int start() override {
    if (isStarted()) return 0;
    ++starts;
    if (failNext) {
      failNext = false;
      return 1;
    }
    setStarted(true);
    return 0;
  }
  int stop() override {
    if (!isStarted()) return 0;
    ++stops;
    setStarted(false);
    return 0;
  }
  int starts = 0;
  int stops = 0;
  bool failNext = false;
};

TEST(ManagedServiceTest, EmptyNameIsRefused) {
  struct Named : ManagedService {
    explicit Named(std::string name) : ManagedService(std::move(name)) {}
    int start() override { return 0; }
    int stop() override { return 0; }
  };
  EXPECT_THROW(Named(""), std::invalid_argument);
  EXPECT_EQ(Named("grpc").name(), "grpc");
}

TEST(ManagedServiceTest, LifeCycle) {
  CountingService service;
  EXPECT_FALSE(service.isStarted());
  EXPECT_EQ(service.stop(), 0);  // never started: nothing to do
  EXPECT_EQ(service.stops, 0);

  service.failNext = true;
  EXPECT_EQ(service.start(), 1);
  EXPECT_FALSE(service.isStarted());
  EXPECT_EQ(service.start(), 0);  // the failed start left it stopped: runs whole again
  EXPECT_EQ(service.starts, 2);
  EXPECT_EQ(service.start(), 0);  // already started: repeats nothing
  EXPECT_EQ(service.starts, 2);

  EXPECT_EQ(service.stop(), 0);
  EXPECT_EQ(service.start(), 0);  // startable again after a stop
  EXPECT_EQ(service.starts, 3);
  EXPECT_EQ(service.stop(), 0);
  EXPECT_EQ(service.stops, 2);
}

}  // namespace
