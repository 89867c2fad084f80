/*
 * Runs the real sender against a local listener, once per wire format. Each round sends one
 * sample, checks the point and the format that arrive, then closes the channel and waits for the
 * sender to report its end.
 */
#include "runtime/samples/aggregator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "foundation/telemetry/sample.h"
#include "support/aggregator_listener.h"

namespace tq::samples {
namespace {

using namespace std::chrono_literals;

TEST(SendToAggregator, ReturnsAtOnceAndDrainsTheChannelToTheAggregator) {
  for (bool binary : {true, false}) {
    SCOPED_TRACE(binary ? "binary" : "text");
    auto listener = support::AggregatorListener::Start();
    ASSERT_TRUE(listener.ok()) << listener.error().text();
    aggregator::SampleChan input(4);
    aggregator::DoneChan done(1);
    SendToAggregator("tq-mongo-metrics", input, &done, {(*listener)->addr()}, binary);

    telemetry::Sample s = telemetry::NewSample(9, ts::Ts(1700000000));
    s.Add("mongo.status.uptime", 42, 'g');
    input.Send(s);
    // The point and the sender's own count of points sent.
    ASSERT_TRUE((*listener)->WaitForPoints(2, 10s));
    EXPECT_THAT((*listener)->Points(),
                ::testing::Contains(::testing::AllOf(
                    ::testing::Field(&support::AggregatorPoint::name, "mongo.status.uptime"),
                    ::testing::Field(&support::AggregatorPoint::value, 42),
                    ::testing::Field(&support::AggregatorPoint::host, 9u))));
    // Indexing the first datagram relies on the wait above having seen points arrive.
    EXPECT_EQ((*listener)->Datagrams()[0].format,
              binary ? support::DatagramFormat::kBinary : support::DatagramFormat::kText);

    // The task holds references to this iteration's input and done, so the round waits for the
    // done value before both go out of scope.
    input.Close();
    int value = 0;
    EXPECT_EQ(done.RecvFor(10s, &value), kit::RecvStatus::kValue);
  }
}

}  // namespace
}  // namespace tq::samples
