// One etcd cluster per test binary, started before its first test and
// stopped after its last: register with
//   ::testing::AddGlobalTestEnvironment(new EtcdEnvironment);
// and reach it through EtcdEnvironment::cluster().
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "etcd_cluster.h"

class EtcdEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        shared() = std::make_unique<EtcdCluster>();
        ASSERT_EQ(shared()->error(), "");
    }
    void TearDown() override { shared().reset(); }
    static EtcdCluster& cluster() { return *shared(); }

private:
    static std::unique_ptr<EtcdCluster>& shared() {
        static std::unique_ptr<EtcdCluster> c;
        return c;
    }
};

// The dispatcher's loop, run until a test's callback calls done() or the
// limit passes (then timed_out() says so).
#include "gdisp.h"

class TestLoop {
public:
    TestLoop() : cx(GDispCx_New(0, 0, 0)), guard(GDisp_New(cx)) {}
    ~TestLoop() {
        GDisp_Free(guard);
        GDispCx_Free(cx);
    }
    void run(unsigned long limit_ms = 20000) {
        expired = false;
        GDisp_Timer(guard, limit_ms, on_limit, this);
        GDispCx_DispatchLoop(cx);
        GDisp_Cancel(guard);
    }
    void done() { GDispCx_Shutdown(cx); }
    bool timed_out() const { return expired; }

    GDispCx* const cx;

private:
    static void on_limit(void* arg) {
        TestLoop* l = static_cast<TestLoop*>(arg);
        l->expired = true;
        l->done();
    }
    GDisp* const guard;
    bool expired = false;
};
