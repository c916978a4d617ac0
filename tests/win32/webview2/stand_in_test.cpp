// The stand-in runtime keeps the contract that the program's tests rely on to show a host's
// faults: completions never run inside the call that starts them, an environment needs a
// single-threaded apartment, and its objects serve no other thread.
#include <windows.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "shell/win32/webview2.h"

namespace {

using twvpn_desktop::platform::win32::Callback;
using twvpn_desktop::platform::win32::ComPtr;

using CreateEnvironment = HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                                                   ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);

CreateEnvironment create_environment() {
  static const HMODULE loader = ::LoadLibraryW(TWVPN_STAND_IN_LOADER);
  return reinterpret_cast<CreateEnvironment>(
      reinterpret_cast<void*>(::GetProcAddress(loader, "CreateCoreWebView2EnvironmentWithOptions")));
}

// Runs the thread's message loop until `done` holds or a few seconds have passed.
template <class Done>
void pump_until(Done done, ULONGLONG limit) {
  const ULONGLONG end = ::GetTickCount64() + limit;
  MSG message;
  while (!done() && ::GetTickCount64() < end) {
    while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&message);
    ::Sleep(5);
  }
}

struct Outcome {
  HRESULT started = E_UNEXPECTED;
  bool completed_inside = false;
  std::optional<HRESULT> completed;
  bool got_environment = false;
};

// Creates an environment on a new thread that joins the apartment `init` (or none) first.
Outcome create_on_thread(std::optional<COINIT> init) {
  Outcome outcome;
  std::thread([&] {
    if (init) ::CoInitializeEx(nullptr, *init);
    bool inside = true;
    auto handler = Callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                            IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                            ICoreWebView2Environment*>::make([&](HRESULT result, ICoreWebView2Environment* made) {
      outcome.completed_inside = inside;
      outcome.completed = result;
      outcome.got_environment = made != nullptr;
      return S_OK;
    });
    outcome.started = create_environment()(nullptr, nullptr, nullptr, handler.Get());
    inside = false;
    // A refused call never completes; a while of the loop shows that it does not.
    pump_until([&] { return outcome.completed.has_value(); }, SUCCEEDED(outcome.started) ? 5000 : 300);
    if (init) ::CoUninitialize();
  }).join();
  return outcome;
}

TEST(StandInWebView2, ASingleThreadedApartmentGetsItsEnvironmentFromItsMessageLoop) {
  ASSERT_NE(create_environment(), nullptr);
  const Outcome outcome = create_on_thread(COINIT_APARTMENTTHREADED);
  EXPECT_EQ(outcome.started, S_OK);
  ASSERT_TRUE(outcome.completed.has_value());
  EXPECT_FALSE(outcome.completed_inside) << "the completion ran inside the call that started it";
  EXPECT_EQ(*outcome.completed, S_OK);
  EXPECT_TRUE(outcome.got_environment);
}

TEST(StandInWebView2, AThreadWithoutCOMIsRefusedAtOnce) {
  ASSERT_NE(create_environment(), nullptr);
  const Outcome outcome = create_on_thread(std::nullopt);
  EXPECT_EQ(outcome.started, CO_E_NOTINITIALIZED);
  EXPECT_FALSE(outcome.completed.has_value());
}

TEST(StandInWebView2, TheMultiThreadedApartmentCompletesWithTheChangedMode) {
  ASSERT_NE(create_environment(), nullptr);
  const Outcome outcome = create_on_thread(COINIT_MULTITHREADED);
  EXPECT_EQ(outcome.started, S_OK);
  ASSERT_TRUE(outcome.completed.has_value());
  EXPECT_FALSE(outcome.completed_inside);
  EXPECT_EQ(*outcome.completed, RPC_E_CHANGED_MODE);
  EXPECT_FALSE(outcome.got_environment);
}

TEST(StandInWebView2, EachThreadGetsItsCompletionFromItsOwnLoop) {
  ASSERT_NE(create_environment(), nullptr);
  for (int round = 0; round < 2; ++round) {
    const Outcome outcome = create_on_thread(COINIT_APARTMENTTHREADED);
    ASSERT_TRUE(outcome.completed.has_value()) << "round " << round;
    EXPECT_EQ(*outcome.completed, S_OK);
  }
}

TEST(StandInWebView2, AnEnvironmentServesOnlyTheThreadThatCreatedIt) {
  ASSERT_NE(create_environment(), nullptr);
  ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
  ComPtr<ICoreWebView2Environment> environment;
  auto handler = Callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                          IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                          ICoreWebView2Environment*>::make([&](HRESULT, ICoreWebView2Environment* made) {
    environment = made;
    return S_OK;
  });
  ASSERT_EQ(create_environment()(nullptr, nullptr, nullptr, handler.Get()), S_OK);
  pump_until([&] { return environment != nullptr; }, 5000);
  ASSERT_NE(environment, nullptr);

  LPWSTR version = nullptr;
  ASSERT_EQ(environment->get_BrowserVersionString(&version), S_OK);
  ::CoTaskMemFree(version);
  HRESULT elsewhere = S_OK;
  std::thread([&] {
    LPWSTR other = nullptr;
    elsewhere = environment->get_BrowserVersionString(&other);
    ::CoTaskMemFree(other);
  }).join();
  EXPECT_EQ(elsewhere, RPC_E_WRONG_THREAD);
  environment.Reset();
  ::CoUninitialize();
}

}  // namespace
