/*
 * Checks RadioState, State and Action: each state is run against each action, then the start
 * state, runs of several actions, matching by identity and the failures of a plain State are
 * tested. The tests hold pointers to the static states and actions, because a state or action
 * counts as the same only when it is the same object. As the table shows, an alarm is left only
 * through alarmOff.
 */
#include "workers/state_machine.h"

#include <stdexcept>

#include <gtest/gtest.h>

namespace mra::workers {
namespace {

const State* const kOffline = &RadioState::offline;
const State* const kOnline = &RadioState::online;
const State* const kAlarm = &RadioState::alarm;

struct Transition {
  const State* from;
  const Action* input;
  const State* to;
};

TEST(RadioStateTransitions, EveryCombination) {
  // Three states times six actions gives 18 rows, so a new state or action needs its own rows
  // here.
  const Transition table[] = {
      {kOffline, &Action::online, kOnline},   {kOffline, &Action::offline, kOffline},
      {kOffline, &Action::move, kOnline},     {kOffline, &Action::alarmOn, kAlarm},
      {kOffline, &Action::alarmOff, kOnline}, {kOffline, &Action::message, kOnline},
      {kOnline, &Action::online, kOnline},    {kOnline, &Action::offline, kOffline},
      {kOnline, &Action::move, kOnline},      {kOnline, &Action::alarmOn, kAlarm},
      {kOnline, &Action::alarmOff, kOnline},  {kOnline, &Action::message, kOnline},
      {kAlarm, &Action::online, kAlarm},      {kAlarm, &Action::offline, kAlarm},
      {kAlarm, &Action::move, kAlarm},        {kAlarm, &Action::alarmOn, kAlarm},
      {kAlarm, &Action::alarmOff, kOnline},   {kAlarm, &Action::message, kAlarm},
  };
  for (const auto& t : table) {
    // A fresh machine for each row, with currentState set by hand, keeps a row from depending on
    // the one before.
    RadioState machine;
    machine.currentState = t.from;
    machine.run(*t.input);
    EXPECT_EQ(machine.currentState, t.to) << t.from->text() << " + " << t.input->name();
  }
}

TEST(RadioState, StartsOfflineAndReadsAsText) {
  RadioState machine;
  EXPECT_EQ(machine.text(), "RadioState (offline)");
  EXPECT_TRUE(machine.iz(RadioState::offline));
  EXPECT_FALSE(machine.iz(RadioState::online));
  EXPECT_FALSE(machine.iz(RadioState::alarm));
}

TEST(RadioState, RunAllAppliesInOrderAndEmptyChangesNothing) {
  RadioState machine;
  // offline goes to alarm, stays there because alarm ignores the offline action, then alarmOff
  // leads to online. With offline last the machine would end offline, so the result shows the
  // order.
  machine.runAll({&Action::alarmOn, &Action::offline, &Action::alarmOff});
  EXPECT_TRUE(machine.iz(RadioState::online));
  machine.runAll({});
  EXPECT_TRUE(machine.iz(RadioState::online));
}

TEST(RadioState, ActionsAndStatesMatchByIdentityOnly) {
  RadioState machine;
  machine.run(Action::online);
  const Action lookalike("radio offline");
  machine.run(lookalike);
  EXPECT_TRUE(machine.iz(RadioState::online));
  const Online another_online;
  EXPECT_FALSE(machine.iz(another_online));
}

TEST(State, BareStateHasNoHooks) {
  const State bare;
  EXPECT_EQ(bare.text(), "state");
  try {
    // FAIL returns from the test without throwing, so the catch below cannot hide it.
    bare.run();
    FAIL() << "run did not fail";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "run not implemented");
  }
  try {
    bare.next(Action::move);
    FAIL() << "next did not fail";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "next not implemented");
  }
  EXPECT_THROW(StateMachine{bare}, std::logic_error);
}

TEST(State, TextFormsAreLowerCaseClassNames) {
  EXPECT_EQ(RadioState::online.text(), "online");
  EXPECT_EQ(RadioState::offline.text(), "offline");
  EXPECT_EQ(RadioState::alarm.text(), "alarm");
  EXPECT_EQ(Action::alarmOff.text(), "alarm off");
}

}  // namespace
}  // namespace mra::workers
