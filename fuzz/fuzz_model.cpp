// Fuzz target: models. The first byte chooses what the rest is:
// - below 0xc0: a model built from the bytes (groups, shared nodes, geometry
//   with arrays of any binding and primitive sets of any range) for the check
//   alone, which runs at full speed;
// - 0xc0 and up: a model file (.osg, .obj or .osgt by the byte's low bits)
//   read the way the model region reads it: through the reader process and
//   the check.
// Whatever the check accepts is then walked as drawing walks it: every vertex
// every primitive set names is touched in every array bound to it, so that a
// model the check lets through with a primitive beyond its arrays shows up as
// an out-of-bounds read.
#include <osg/Geometry>
#include <osg/Group>
#include <osg/NodeVisitor>

#include <unordered_set>
#include <vector>

#include "fuzzCommon.h"
#include "media/mediaRead.h"

namespace {

volatile unsigned char gSink;

void touch(const osg::Array* array, unsigned index)
{
    if (!array || array->getNumElements() == 0)
        return;
    const unsigned char* p = static_cast<const unsigned char*>(array->getDataPointer(index));
    gSink = gSink + p[0] + p[array->getElementSize() - 1];
}

// Touches what drawing the geometry reads.
void drawLike(const osg::Geometry& g)
{
    std::vector<const osg::Array*> perVertex, perSet, overall;
    auto sort = [&](const osg::Array* a) {
        if (!a)
            return;
        switch (a->getBinding()) {
        case osg::Array::BIND_PER_VERTEX:
            perVertex.push_back(a);
            break;
        case osg::Array::BIND_PER_PRIMITIVE_SET:
            perSet.push_back(a);
            break;
        case osg::Array::BIND_OVERALL:
            overall.push_back(a);
            break;
        default:
            break;
        }
    };
    if (g.getVertexArray())
        perVertex.push_back(g.getVertexArray());
    sort(g.getNormalArray());
    sort(g.getColorArray());
    sort(g.getSecondaryColorArray());
    sort(g.getFogCoordArray());
    for (unsigned i = 0; i < g.getNumTexCoordArrays(); ++i)
        sort(g.getTexCoordArray(i));
    for (unsigned i = 0; i < g.getNumVertexAttribArrays(); ++i)
        sort(g.getVertexAttribArray(i));
    for (const osg::Array* a : overall)
        touch(a, 0);
    for (unsigned s = 0; s < g.getNumPrimitiveSets(); ++s) {
        for (const osg::Array* a : perSet)
            touch(a, s);
        const osg::PrimitiveSet* set = g.getPrimitiveSet(s);
        auto vertex = [&](unsigned i) {
            for (const osg::Array* a : perVertex)
                touch(a, i);
        };
        if (auto* arrays = dynamic_cast<const osg::DrawArrays*>(set)) {
            for (GLsizei i = 0; i < arrays->getCount(); ++i)
                vertex(unsigned(arrays->getFirst() + i));
        } else if (auto* lengths = dynamic_cast<const osg::DrawArrayLengths*>(set)) {
            unsigned at = unsigned(lengths->getFirst());
            for (GLsizei length : *lengths)
                for (GLsizei i = 0; i < length; ++i)
                    vertex(at++);
        } else if (auto* elements = dynamic_cast<const osg::DrawElements*>(set)) {
            for (unsigned i = 0; i < elements->getNumIndices(); ++i)
                vertex(elements->index(i));
        }
    }
}

void walk(osg::Node* node, std::unordered_set<osg::Node*>& seen)
{
    if (!node || !seen.insert(node).second)
        return;
    if (osg::Drawable* d = node->asDrawable())
        if (osg::Geometry* g = d->asGeometry())
            drawLike(*g);
    if (osg::Group* group = node->asGroup())
        for (unsigned i = 0; i < group->getNumChildren(); ++i)
            walk(group->getChild(i), seen);
}

// A model from the bytes: a small machine of building steps.
osg::ref_ptr<osg::Node> build(const uint8_t* data, size_t size)
{
    size_t at = 0;
    auto next = [&]() -> unsigned { return at < size ? data[at++] : 0u; };
    osg::ref_ptr<osg::Group> root = new osg::Group;
    std::vector<osg::Group*> stack = {root.get()};
    std::vector<osg::ref_ptr<osg::Node>> made = {root};
    osg::Geometry* geometry = nullptr;
    const osg::Array::Binding bindings[] = {osg::Array::BIND_OFF, osg::Array::BIND_OVERALL,
                                            osg::Array::BIND_PER_PRIMITIVE_SET, osg::Array::BIND_PER_VERTEX,
                                            osg::Array::BIND_UNDEFINED};
    while (at < size && made.size() < 4096) {
        switch (next() % 9) {
        case 0: {
            osg::ref_ptr<osg::Group> g = new osg::Group;
            stack.back()->addChild(g.get());
            stack.push_back(g.get());
            made.push_back(g);
            break;
        }
        case 1:
            if (stack.size() > 1)
                stack.pop_back();
            break;
        case 2: {
            osg::ref_ptr<osg::Geometry> g = new osg::Geometry;
            osg::ref_ptr<osg::Vec3Array> v = new osg::Vec3Array(next());
            for (unsigned i = 0; i < v->size(); ++i)
                (*v)[i].set(float(i), float(next()) - 128.0f, 1.0f);
            g->setVertexArray(v.get());
            stack.back()->addChild(g.get());
            made.push_back(g);
            geometry = g.get();
            break;
        }
        case 3:
            if (geometry) {
                const int first = int(next()) - 8, count = int(next()) - 8;
                geometry->addPrimitiveSet(new osg::DrawArrays(GL_TRIANGLES, first, count));
            }
            break;
        case 4:
            if (geometry) {
                osg::ref_ptr<osg::DrawElementsUInt> e = new osg::DrawElementsUInt(GL_LINES);
                for (unsigned n = next() % 16; n > 0; --n)
                    e->push_back(next() | (next() % 4 == 0 ? 0x10000u : 0u));
                geometry->addPrimitiveSet(e.get());
            }
            break;
        case 5:
            if (geometry) {
                osg::ref_ptr<osg::Vec4Array> c = new osg::Vec4Array(next() % 64);
                const unsigned which = next();
                c->setBinding(bindings[which % 5]);
                if (which & 0x80)
                    geometry->setNormalArray(new osg::Vec3Array(c->size()), c->getBinding());
                else if (which & 0x40)
                    geometry->setTexCoordArray(which % 3, new osg::Vec2Array(c->size()), c->getBinding());
                else
                    geometry->setColorArray(c.get(), c->getBinding());
            }
            break;
        case 6: {
            // A node already made, again below the current group (sharing, or
            // a loop when it is one of the groups above).
            osg::Node* again = made[next() % made.size()].get();
            stack.back()->addChild(again);
            break;
        }
        case 7:
            if (geometry) {
                osg::ref_ptr<osg::DrawArrayLengths> l = new osg::DrawArrayLengths(GL_LINE_STRIP, int(next()) - 4);
                for (unsigned n = next() % 8; n > 0; --n)
                    l->push_back(int(next()) - 4);
                geometry->addPrimitiveSet(l.get());
            }
            break;
        default:
            if (geometry)
                geometry->setVertexArray(new osg::Vec3Array(next()));
            break;
        }
    }
    return root;
}

// Breaks the loops a built model may hold, so that it can be released.
void unlink(osg::Node* node, std::unordered_set<osg::Node*>& seen)
{
    if (!node || !seen.insert(node).second)
        return;
    if (osg::Group* group = node->asGroup()) {
        std::vector<osg::ref_ptr<osg::Node>> children;
        for (unsigned i = 0; i < group->getNumChildren(); ++i)
            children.push_back(group->getChild(i));
        group->removeChildren(0, group->getNumChildren());
        for (auto& child : children)
            unlink(child.get(), seen);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzing::enterWorkDirectory();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    MediaLimits limits;
    limits.maxModelNesting = 200;
    limits.maxModelNodeVisits = 100000;
    limits.modelReadSeconds = 8.0;
    osg::ref_ptr<osg::Node> model;
    if (data[0] < 0xc0) {
        osg::ref_ptr<osg::Node> built = build(data + 1, size - 1);
        std::string error;
        if (checkModel(built.get(), limits, error))
            model = built;
        std::unordered_set<osg::Node*> seen;
        if (model) {
            walk(model.get(), seen);
            model->getBound();
            seen.clear();
        }
        unlink(built.get(), seen);
        return 0;
    }

    static const char* const kExtensions[] = {"osg", "obj", "osgt", "osg"};
    const std::string name = std::string("input.") + kExtensions[data[0] % 4];
    fuzzing::writeFile(name, data + 1, size - 1);
    ModelRead read = readModelGuarded(name, limits);
    unlinkat(AT_FDCWD, name.c_str(), 0);
    if (read.node) {
        std::string error;
        if (!checkModel(read.node.get(), limits, error))
            __builtin_trap(); // what came back must pass the check again
        std::unordered_set<osg::Node*> seen;
        walk(read.node.get(), seen);
    }
    return 0;
}
