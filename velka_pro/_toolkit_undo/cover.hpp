// Which open scope records an object: a lookup by address checked against the record's object, and the refusal of
// an object that an open undo of another thread records (one treatment of a model at a time). Reads the open scopes
// and records; changes nothing.

namespace undo {

bool record_is(const Scope &scope, bool tensor, size_t index, py::handle obj) {
    if (tensor) {
        const TensorRecord &r = scope.tensors[index];
        return r.tensor ? r.tensor.is(obj) : deref(r.weak).is(obj);
    }
    const ObjectRecord &r = scope.objects[index];
    return r.obj ? r.obj.is(obj) : deref(r.weak).is(obj);
}

bool records(Scope &scope, py::handle obj) {
    for (bool tensor : {false, true}) {
        auto &map = tensor ? scope.tensor_index : scope.object_index;
        auto found = map.find(address(obj));
        if (found != map.end() && record_is(scope, tensor, found->second, obj)) return true;
    }
    return false;
}

[[noreturn]] void refuse_second_treatment(const Scope &scope) {
    throw std::runtime_error(
        "The model (" + scope.root_name +
        ") is being treated by another smash right now, in another thread; smash a model once at a time (wait for "
        "the other smash to end, or smash a copy).");
}

// Refuses (RuntimeError) when an open undo of another thread records any object or tensor the scope records: the
// recording ran before the scope was registered, and another thread's undo may have registered since. A stretch.
void refuse_what_others_record(const Scope &scope) {
    for (Scope *other : open_scopes()) {
        if (other == &scope || !here(*other) || other->thread == scope.thread) continue;
        for (const ObjectRecord &record : scope.objects)
            if (record.obj && records(*other, record.obj)) refuse_second_treatment(scope);
        for (const TensorRecord &record : scope.tensors)
            if (record.tensor && records(*other, record.tensor)) refuse_second_treatment(scope);
    }
}

// True when the scope records the object already; an object an open undo of another thread records is refused.
// Undos of this thread record for themselves, each to its own start (they share saved bytes where they can).
bool covered(Scope &scope, py::handle obj) {
    for (Scope *other : open_scopes())
        if (other != &scope && here(*other) && other->thread != scope.thread && records(*other, obj))
            refuse_second_treatment(scope);
    return records(scope, obj);
}

}  // namespace undo
