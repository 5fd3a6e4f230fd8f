// Takes the received commands off the client session, at most one per frame,
// and turns each into a change of the client's state. Owns the session:
// replacing or destroying it closes the connection.
#pragma once

#include <memory>

#include "client/manager_accessor.h"

namespace network {
class Client;
}

class CommandManager {
 public:
  explicit CommandManager(const ManagerAccessorPtr& manager_accessor);
  ~CommandManager();

  void SetClient(std::unique_ptr<network::Client> client);
  network::Client* client() const { return client_.get(); }

  // Main thread, once per frame.
  void Update();

 private:
  ManagerAccessorPtr manager_accessor_;
  std::unique_ptr<network::Client> client_;
};
