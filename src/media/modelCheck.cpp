/*
 * Decides whether a loaded scene graph may be drawn, and gives the reason when it may not.
 * ModelChecker walks the graph depth first, testing each node's textures and geometry once while
 * counting every path to it, so that sharing cannot hide the real drawing cost. The first failure
 * ends the walk and its text goes back through `error_`. checkModel looks at the bounding sphere
 * only after the walk has succeeded, because computing it recurses through the children and needs
 * a graph without cycles.
 */
#include "media/modelCheck.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include <osg/Geometry>
#include <osg/PagedLOD>
#include <osg/PrimitiveSet>
#include <osg/ProxyNode>
#include <osg/Texture>

namespace {

// The sum stays at the largest value instead of wrapping to a small one that would pass the limit.
// The test subtracts, so it cannot overflow itself.
std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b)
{
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Meant for one run: after a failure `onPath_` still holds the nodes of the broken path, and a
// second run would take them for a cycle.
class ModelChecker {
public:
    explicit ModelChecker(const MediaLimits& limits) : limits_(limits) {}

    bool run(osg::Node* root, std::string& error)
    {
        Subtree top;
        // The root counts as level 1, so a limit of 3 allows a root, a child and a grandchild.
        const bool ok = visit(root, 1, top);
        if (!ok)
            error = error_;
        return ok;
    }

private:
    // What a traversal below a node meets: the node visits (every path to a
    // shared node counts) and the levels below it.
    struct Subtree {
        // A leaf has 1 visit and height 0. A group holding the same leaf twice has 3 visits and
        // height 1, although only two nodes exist.
        std::uint64_t visits = 0;
        unsigned height = 0;
    };

    // Returns false so that a check can be written as `condition || fail(...)`, with the text
    // built only on failure.
    bool fail(const std::string& why)
    {
        error_ = why;
        return false;
    }

    // Checks the node and everything below it, and fills `out` only on success. Nodes being walked
    // are in `onPath_`, finished ones in `checked_` with their totals.
    bool visit(osg::Node* node, unsigned depth, Subtree& out)
    {
        // Tested before anything else, so it also bounds the recursion of this function.
        if (depth > limits_.maxModelNesting)
            return fail("nested more than " + std::to_string(limits_.maxModelNesting) + " levels");
        auto known = checked_.find(node);
        if (known != checked_.end()) {
            // A shared node: checked once, but its levels and visits count on
            // every path to it.
            if (depth + known->second.height > limits_.maxModelNesting)
                return fail("nested more than " + std::to_string(limits_.maxModelNesting) + " levels");
            out = known->second;
            return true;
        }
        // Only nodes between the root and this one are in the set at this point, so a failed
        // insert means that the node is its own ancestor. A node merely shared by two parents was
        // found in `checked_` above.
        if (!onPath_.insert(node).second)
            return fail("a node contains itself");

        // The casts also catch classes derived from these two. Files fetched during drawing would
        // enter the scene without passing through this check.
        if (dynamic_cast<osg::PagedLOD*>(node) || dynamic_cast<osg::ProxyNode*>(node))
            return fail("it loads further files while it is drawn (" + std::string(node->className()) + ")");
        if (!checkStateSet(node->getStateSet()))
            return false;
        if (osg::Drawable* drawable = node->asDrawable()) {
            osg::Geometry* geometry = drawable->asGeometry();
            // Without a Geometry there are no arrays or primitive sets to compare, so the drawable
            // is refused rather than let through unexamined.
            if (!geometry)
                return fail(std::string("a drawable of a kind that cannot be checked (") + drawable->className() + ")");
            if (!checkGeometry(*geometry))
                return false;
        }

        Subtree mine;
        mine.visits = 1;
        if (osg::Group* group = node->asGroup()) {
            for (unsigned i = 0; i < group->getNumChildren(); ++i) {
                osg::Node* child = group->getChild(i);
                if (!child)
                    continue;
                Subtree below;
                if (!visit(child, depth + 1, below))
                    return false;
                // Sharing multiplies visits: when each of 30 nested groups holds the next one
                // twice, 31 nodes make 2^31 - 1 visits.
                mine.visits = saturatingAdd(mine.visits, below.visits);
                mine.height = std::max(mine.height, below.height + 1);
                // Tested after each child, so a wide group is refused as soon as it passes the
                // limit.
                if (mine.visits > limits_.maxModelNodeVisits)
                    return fail("more than " + std::to_string(limits_.maxModelNodeVisits) + " node visits to draw it");
            }
        }
        // The node moves from the current path to the finished ones, and its totals then serve
        // every further parent.
        onPath_.erase(node);
        checked_[node] = mine;
        out = mine;
        return true;
    }

    bool checkStateSet(const osg::StateSet* stateSet)
    {
        if (!stateSet)
            return true;
        const osg::StateSet::TextureAttributeList& units = stateSet->getTextureAttributeList();
        // Each texture unit maps attribute types to a pair of the attribute and its override
        // value. Entries that are not textures are passed over.
        for (const osg::StateSet::AttributeList& unit : units) {
            for (const auto& entry : unit) {
                const osg::Texture* texture = dynamic_cast<const osg::Texture*>(entry.second.first.get());
                if (!texture)
                    continue;
                // A texture may hold several images, such as the faces of a cube map, and each is
                // measured by itself.
                for (unsigned i = 0; i < texture->getNumImages(); ++i) {
                    const osg::Image* image = texture->getImage(i);
                    if (!image)
                        continue;
                    // Negative sizes are raised to 0 before the cast, which would turn them into
                    // huge numbers. A depth below 1 counts as one layer, so 4096 x 4096 gives
                    // 16777216 pixels.
                    const std::uint64_t pixels = std::uint64_t(std::max(image->s(), 0)) *
                        std::uint64_t(std::max(image->t(), 0)) * std::uint64_t(std::max(image->r(), 1));
                    if (pixels > limits_.maxPixels) {
                        std::ostringstream why;
                        why << "a texture of " << image->s() << " x " << image->t()
                            << " pixels, more than the limit of " << limits_.maxPixels;
                        return fail(why.str());
                    }
                    if (image->data() && image->getTotalSizeInBytes() == 0)
                        return fail("a texture picture without a size");
                }
            }
        }
        return true;
    }

    // An array's length against what its binding asks for; per-vertex arrays
    // narrow the highest vertex index any primitive may use.
    bool checkArray(const osg::Array* array, const char* what, unsigned primitiveSets, std::uint64_t& vertexLimit)
    {
        if (!array)
            return true;
        const std::uint64_t n = array->getNumElements();
        switch (array->getBinding()) {
        case osg::Array::BIND_PER_VERTEX:
            // With 100 vertices and 80 normals the limit becomes 80, and a primitive that uses
            // vertex 80 is refused because it has no normal.
            vertexLimit = std::min(vertexLimit, n);
            return true;
        case osg::Array::BIND_OVERALL:
            return n >= 1 || fail(std::string("an empty ") + what + " array bound overall");
        case osg::Array::BIND_PER_PRIMITIVE_SET:
            // One element is used for each primitive set, so the array needs at least as many as
            // there are sets. It says nothing about vertices and leaves the limit alone.
            return n >= primitiveSets || fail(std::string("a ") + what + " array shorter than its primitive sets");
        case osg::Array::BIND_OFF:
        case osg::Array::BIND_UNDEFINED:
            return true;
        default:
            return fail(std::string("a ") + what + " array with an old binding");
        }
    }

    // All arrays are gone through before any primitive set, because each of them can still lower
    // `limit`. Checking a set earlier would compare it with too high a value.
    bool checkGeometry(osg::Geometry& geometry)
    {
        if (geometry.containsDeprecatedData())
            return fail("a geometry with old index arrays");
        const unsigned sets = geometry.getNumPrimitiveSets();
        const osg::Array* vertices = geometry.getVertexArray();
        // Without a vertex array the limit is 0, so a primitive set that draws any vertex is
        // refused.
        std::uint64_t limit = vertices ? vertices->getNumElements() : 0;
        if (vertices && vertices->getBinding() != osg::Array::BIND_PER_VERTEX &&
            vertices->getBinding() != osg::Array::BIND_UNDEFINED)
            return fail("a vertex array not bound per vertex");
        if (!checkArray(geometry.getNormalArray(), "normal", sets, limit) ||
            !checkArray(geometry.getColorArray(), "colour", sets, limit) ||
            !checkArray(geometry.getSecondaryColorArray(), "secondary colour", sets, limit) ||
            !checkArray(geometry.getFogCoordArray(), "fog coordinate", sets, limit))
            return false;
        for (unsigned i = 0; i < geometry.getNumTexCoordArrays(); ++i)
            if (!checkArray(geometry.getTexCoordArray(i), "texture coordinate", sets, limit))
                return false;
        for (unsigned i = 0; i < geometry.getNumVertexAttribArrays(); ++i)
            if (!checkArray(geometry.getVertexAttribArray(i), "vertex attribute", sets, limit))
                return false;

        for (unsigned i = 0; i < sets; ++i) {
            const osg::PrimitiveSet* set = geometry.getPrimitiveSet(i);
            if (!set)
                return fail("an empty primitive set");
            // By now `limit` is the length of the shortest per-vertex array.
            if (!checkPrimitiveSet(*set, limit))
                return false;
        }
        return true;
    }

    bool outside() { return fail("a primitive set reaches beyond its arrays"); }

    // Every vertex a primitive set draws must lie below `limit`.
    bool checkPrimitiveSet(const osg::PrimitiveSet& set, std::uint64_t limit)
    {
        if (auto* arrays = dynamic_cast<const osg::DrawArrays*>(&set)) {
            const std::int64_t first = arrays->getFirst(), count = arrays->getCount();
            // The fields are widened to 64 bits, so the sum cannot overflow. First 10 and count 20
            // need a limit of at least 30, as the last vertex used is 29.
            if (first < 0 || count < 0 || std::uint64_t(first) + std::uint64_t(count) > limit)
                return outside();
            return true;
        }
        if (auto* lengths = dynamic_cast<const osg::DrawArrayLengths*>(&set)) {
            const std::int64_t first = lengths->getFirst();
            if (first < 0)
                return outside();
            // The runs follow one another without gaps, so only the final end matters: first 4
            // with lengths 3 and 5 ends at 12.
            std::uint64_t end = std::uint64_t(first);
            for (GLsizei length : *lengths) {
                if (length < 0)
                    return outside();
                end = saturatingAdd(end, std::uint64_t(length));
            }
            return end <= limit || outside();
        }
        // The cast to the common base covers index lists of different integer widths. Every index
        // is read, since a single one beyond the limit is enough to read outside an array.
        if (auto* elements = dynamic_cast<const osg::DrawElements*>(&set)) {
            for (unsigned i = 0; i < elements->getNumIndices(); ++i)
                if (std::uint64_t(elements->index(i)) >= limit)
                    return outside();
            return true;
        }
        // A kind not handled above is refused, so supporting a new one means adding its range
        // check here.
        return fail(std::string("a primitive set of a kind that cannot be checked (") + set.className() + ")");
    }

    // A reference, so the limits must outlive the checker; checkModel builds and uses it within
    // one expression.
    const MediaLimits& limits_;
    std::string error_;
    // Both containers hold plain pointers and keep no node alive, so the graph must not change
    // during the walk.
    std::unordered_map<const osg::Node*, Subtree> checked_;
    std::unordered_set<const osg::Node*> onPath_;
};

} // namespace

// `error` is written only on failure. The caller keeps ownership of the node, which must stay
// referenced during the call.
bool checkModel(osg::Node* node, const MediaLimits& limits, std::string& error)
{
    if (!node) {
        error = "no model";
        return false;
    }
    if (!ModelChecker(limits).run(node, error))
        return false;
    const osg::BoundingSphere bound = node->getBound();
    const osg::Vec3 c = bound.center();
    // Comes before the test for an empty model because a radius that is not a number also counts
    // as invalid and would be reported as empty. An empty sphere has the finite radius -1 and goes
    // on to that test.
    if (!std::isfinite(c.x()) || !std::isfinite(c.y()) || !std::isfinite(c.z()) || !std::isfinite(bound.radius())) {
        error = "the model's coordinates are not finite";
        return false;
    }
    if (!bound.valid()) {
        error = "the model is empty";
        return false;
    }
    return true;
}
