// The one-line report and trace helper: qualified names, tags, levels.
#include "wem/report.h"

#include <gtest/gtest.h>

#include <string>

#include "quiet_wem_test.h"
#include "wem/recording_sink.h"

namespace wem_report_test {

using kestrin::wem::EntryKind;
using kestrin::wem::RecordingSink;

// Severity and error number differ so that a mix-up of the two would show.
constexpr kestrin::wem::ReportTag kReport{"TESTCOMP", 2, 4711};

// Reports and traces from a member function, whose qualified name the entries must carry.
struct Caller {
  int reportLine = 0;
  int traceLine = 0;

  void fail(int id) {
    // The macro records the line it stands on, so it must stay directly below this statement; a
    // line put between them makes the line checks fail.
    reportLine = __LINE__ + 1;
    WEM_REPORT(kReport, "No bitmap exists with id=%i", id);
  }
  // The increment sits in the macro's arguments, so evaluated counts how often they were really
  // evaluated.
  void trace(int level, int& evaluated) {
    traceLine = __LINE__ + 1;
    WEM_TRACE("TESTCOMP", level, "step %d", ++evaluated);
  }
  void failFor(const char* operation) { WEM_REPORT_IN(kReport, operation, "on behalf"); }
  void traceFor(const char* operation) { WEM_TRACE_IN("TESTCOMP", operation, 1, "on behalf"); }
  // The compiler's name for the lambda's body starts with the enclosing function, which is the
  // part the entry should keep.
  void failInLambda() {
    [] { WEM_REPORT(kReport, "from a lambda"); }();
  }
};

class ReportTest : public wem_test_support::QuietWemTest {};

TEST(QualifiedNameTest, KeepsTheQualifiedNameOfEveryKindOfFunction) {
  struct Case {
    const char* prettyFunction;
    const char* name;
  };
  // The cases cover return types with spaces inside template arguments, a constructor without a
  // return type, two compilers' spellings of a lambda, and a text without parentheses, which comes
  // back whole.
  const Case cases[] = {
      {"int kestrin::dovrel::quon::QuonAdmin::attach(int, const std::string&)",
       "kestrin::dovrel::quon::QuonAdmin::attach"},
      {"static std::shared_ptr<kestrin::x::Segment> kestrin::x::Segment::Create(const "
       "std::string&, long int)",
       "kestrin::x::Segment::Create"},
      {"std::map<int, std::vector<int> > ns::C::f() const", "ns::C::f"},
      {"void ns::C<T>::f() [with T = int]", "ns::C<T>::f"},
      {"ns::Holder<std::pair<int, int> >::Holder()", "ns::Holder<std::pair<int, int> >::Holder"},
      {"kestrin::a::B::run()::<lambda()>", "kestrin::a::B::run"},
      {"auto kestrin::a::B::run()::(anonymous class)::operator()() const", "kestrin::a::B::run"},
      {"void f()", "f"},
      {"not a signature", "not a signature"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kestrin::wem::qualifiedName(c.prettyFunction), c.name) << c.prettyFunction;
  }
}

TEST_F(ReportTest, AReportCarriesTheTagThePlaceAndTheCallingOperation) {
  // The sink must exist before the call, since it sees only what is logged while it is installed.
  RecordingSink sink;
  Caller caller;
  caller.fail(7);
  auto fatals = sink.fatals();
  ASSERT_EQ(fatals.size(), 1u);
  EXPECT_EQ(fatals[0].kind, EntryKind::FATAL);
  EXPECT_EQ(fatals[0].message, "No bitmap exists with id=7");
  EXPECT_EQ(fatals[0].component, "TESTCOMP");
  EXPECT_EQ(fatals[0].severity, 2);
  EXPECT_EQ(fatals[0].errorNumber, 4711);
  // Holds only when the compiler is given the source path relative to the repository root, because
  // __FILE__ repeats that path.
  EXPECT_EQ(fatals[0].file, "components/wem/tests/report_test.cpp");
  EXPECT_EQ(fatals[0].line, caller.reportLine);
  EXPECT_EQ(fatals[0].operation, "wem_report_test::Caller::fail");
}

TEST_F(ReportTest, ATraceIsWrittenOnlyAtAnEnabledLevelAndElseNotEvaluated) {
  RecordingSink sink;
  Caller caller;
  int evaluated = 0;
  // Set explicitly because the starting level may come from the environment.
  kestrin::wem::setTraceLevel(1);
  caller.trace(2, evaluated);
  EXPECT_EQ(evaluated, 0);
  EXPECT_TRUE(sink.entries().empty());
  caller.trace(1, evaluated);
  // One call, one increment: a macro that expanded its arguments twice would leave 2 here and
  // could log "step 2".
  EXPECT_EQ(evaluated, 1);
  auto entries = sink.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].kind, EntryKind::TRACE);
  EXPECT_EQ(entries[0].level, 1);
  EXPECT_EQ(entries[0].message, "step 1");
  EXPECT_EQ(entries[0].component, "TESTCOMP");
  EXPECT_EQ(entries[0].line, caller.traceLine);
  EXPECT_EQ(entries[0].operation, "wem_report_test::Caller::trace");
}

TEST_F(ReportTest, TheInFormsNameTheGivenOperationAndALambdaItsEnclosingOne) {
  RecordingSink sink;
  // The trace below is logged at level 1, so a lower level from the environment would leave two
  // entries instead of three.
  kestrin::wem::setTraceLevel(1);
  Caller caller;
  caller.failFor("ns::Other::run");
  caller.traceFor("ns::Other::tick");
  caller.failInLambda();
  // Everything is logged on this thread, so the entries stand in call order and can be checked by
  // index.
  auto entries = sink.entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].operation, "ns::Other::run");
  EXPECT_EQ(entries[0].kind, EntryKind::FATAL);
  EXPECT_EQ(entries[1].operation, "ns::Other::tick");
  EXPECT_EQ(entries[1].kind, EntryKind::TRACE);
  EXPECT_EQ(entries[2].operation, "wem_report_test::Caller::failInLambda");
}

}  // namespace wem_report_test
