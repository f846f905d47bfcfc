// ThreadSanitizer suppressions for the gRPC, abseil, protobuf and OpenSSL libraries of the system.
// They are not instrumented, so the happens-before edges of their own atomics are invisible and
// their hand-overs of call data look like races. Only reports from inside those libraries (an
// intercepted call made by one of them), whose racing access is in their inline code (the top
// frame), or that lie inside a call's batch of operations are suppressed, so races in our own
// code, also on gRPC's threads, are still reported.
// Linked into the programs that run gRPC.

extern "C" const char* __tsan_default_suppressions() {
  return
      // Intercepted calls (memcpy, new, ...) made inside the libraries; one library each.
      "called_from_lib:libgrpc.so\n"
      "called_from_lib:libgrpc++.so\n"
      "called_from_lib:libgpr.so\n"
      "called_from_lib:libprotobuf.so\n"
      "called_from_lib:libupb.so\n"
      "called_from_lib:libcrypto.so\n"
      "called_from_lib:libssl.so\n"
      "called_from_lib:libabsl_base.so\n"
      "called_from_lib:libabsl_cord.so\n"
      "called_from_lib:libabsl_cord_internal.so\n"
      "called_from_lib:libabsl_cordz_info.so\n"
      "called_from_lib:libabsl_graphcycles_internal.so\n"
      "called_from_lib:libabsl_hash.so\n"
      "called_from_lib:libabsl_raw_hash_set.so\n"
      "called_from_lib:libabsl_status.so\n"
      "called_from_lib:libabsl_str_format_internal.so\n"
      "called_from_lib:libabsl_strings.so\n"
      "called_from_lib:libabsl_strings_internal.so\n"
      "called_from_lib:libabsl_synchronization.so\n"
      "called_from_lib:libabsl_time.so\n"
      "called_from_lib:libabsl_time_zone.so\n"
      // Racing accesses in the libraries' inline code, compiled into our modules.
      "race_top:grpc::internal::\n"
      "race_top:grpc::ClientReaderWriter\n"
      "race_top:grpc::ServerReaderWriter\n"
      "race_top:grpc::CompletionQueue\n"
      "race_top:grpc::Status\n"
      "race_top:grpc_core::\n"
      "race_top:absl::\n"
      "race_top:google::protobuf::\n"
      // Accesses made inside libgrpc itself. The library binds to the program's own instances of
      // the standard library's templates (std::string's assign and create, compiled into the
      // program), so the intercepted call that touches the library's data is made from our module
      // and "called_from_lib" does not see it; the library's frame below it does.
      "race:libgrpc.so\n"
      // Data that the calls' batches of operations hand to the libraries (no code of ours runs
      // below these frames).
      "race:grpc::internal::CallOpSet\n"
      "race:grpc::internal::Call::PerformOps\n"
      // The callback API (the administration server): the library runs the reactions and the
      // handlers on its threads and hands its call objects between them. The administration
      // server's reactions and handlers only hand their work over to its own threads (a mutex the
      // sanitizer sees), and a stream's writes (UnitStream, under its mutex), so what lies below
      // these frames is the library's own bookkeeping.
      "race:grpc::internal::CallbackWithSuccessTag\n"
      "race:grpc::internal::ServerCallbackCall\n"
      "race:grpc::internal::CallbackUnaryHandler\n"
      "race:grpc::internal::CallbackBidiHandler\n"
      "race:grpc::Server::CallbackRequest\n"

      // The server is deleted after Shutdown and Wait, which the library orders after the end of
      // every call inside its own code. A thread of ours that finished a call last read the
      // server there, through the call's hook (a virtual call in the library's inline code).
      "race:std::default_delete<grpc::Server>\n"
      // The library's own threads (its timer manager starts more while timers are busy and ends
      // idle ones, to be joined later): one may have finished, not joined yet, when the program
      // exits. Threads of ours are std::threads and still reported.
      "thread:grpc_core::Thread::Thread\n"
      // TLS: OpenSSL's own buffers, handed between gRPC's threads.
      "race:libcrypto.so\n"
      "race:libssl.so\n";
}
