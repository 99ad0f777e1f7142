#ifndef CORVA_NET_RPC_RPC_FILTER_INTERNAL_H_
#define CORVA_NET_RPC_RPC_FILTER_INTERNAL_H_

// The process-wide registry of RPC filter kinds: a map from a filter class
// (its std::type_info) to the creator that makes filters of that class.
//
// Readers (IsRpcFilterRegistered, CreateRpcFilter) take no lock: they load
// one atomic pointer to an immutable map. Writers copy the map, change the
// copy and publish it by compare-exchange, retrying when another writer
// published first; a replaced map is never freed, so readers that still
// hold it stay valid. Registration is meant for start-up; every change
// copies the whole map.
//
// Registering a class twice ends the process ("Filter for <class> is
// already registered."), and so does unregistering a class that is not
// registered ("Filter for <class> is not currently registered.").
//
// A creator runs on the thread that calls CreateRpcFilter, with nothing
// held: it may log, create other filters and register or unregister
// classes, also while other threads do; what it throws leaves through
// CreateRpcFilter.

#include <typeinfo>

namespace rpc {

class RpcFilter;

// Makes one filter: `create(context, argument)`, which may return null.
struct FilterCreator {
  void* context;
  RpcFilter* (*create)(void* context, void* argument);
};

// `creator` is not copied: it must outlive its registration and every
// CreateRpcFilter call that may have found it before it was unregistered.
void RegisterRpcFilter(const std::type_info& type, const FilterCreator* creator);
void UnregisterRpcFilter(const std::type_info& type);
bool IsRpcFilterRegistered(const std::type_info& type);
// The creator's result, or null (calling nothing) when `type` is not
// registered.
RpcFilter* CreateRpcFilter(const std::type_info& type, void* argument);

}  // namespace rpc

#endif  // CORVA_NET_RPC_RPC_FILTER_INTERNAL_H_
