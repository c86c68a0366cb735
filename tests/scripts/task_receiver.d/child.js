// An untrusted child, activated after its imports arrived: whoAmI is a
// proxy made in the context before this one.
exports = {
  childWhoAmI() {
    'use strict';
    return this === undefined ? 'no receiver' : Object.keys(this);
  },
  callParent: async () => {
    const viaImports = imports.whoAmI;
    return [await whoAmI(), await viaImports(), await imports.whoAmI(),
            typeof Task];
  },
};
